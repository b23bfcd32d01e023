#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: a new cluster in a temporary
# directory, listening only on a Unix socket in that directory, tuned for
# speed over durability. When run as root the server runs as the
# unprivileged user "nobody" (PostgreSQL refuses to run as root).
#
#   scripts/test-postgres.sh start STATE_FILE   start; STATE_FILE gets the URL
#   scripts/test-postgres.sh stop STATE_FILE    stop and remove what start made
#   scripts/test-postgres.sh available          exit 0 when initdb and pg_ctl are
#                                               installed, 3 when they are not
#
# Without initdb and pg_ctl, start fails when CI=true; elsewhere it says so
# and exits 0 writing no STATE_FILE, and the PostgreSQL tests skip.
#
# The URL connects as the cluster's superuser "korvo" (trust authentication,
# socket only) to the database "postgres"; tests create their own databases.
set -euo pipefail

action=${1:-}
state=${2:-}
if [ -z "$action" ] || { [ -z "$state" ] && [ "$action" != available ]; }; then
  echo "usage: $0 start|stop STATE_FILE | available" >&2
  exit 2
fi

bindir=""
for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
  if [ -x "$d/pg_ctl" ]; then bindir=$d; break; fi
done
if [ -z "$bindir" ]; then
  bindir=$(dirname "$(command -v pg_ctl || true)")
fi
if [ ! -x "$bindir/pg_ctl" ] || [ ! -x "$bindir/initdb" ]; then
  case "$action" in
    available) exit 3 ;;
    stop) exit 0 ;;
  esac
  if [ "${CI:-}" = true ]; then
    echo "test-postgres: initdb and pg_ctl not found (install Debian's postgresql package)" >&2
    exit 1
  fi
  echo "test-postgres: initdb and pg_ctl not found: the PostgreSQL tests skip" \
    "(scripts/install-deps.sh installs Debian's postgresql package)" >&2
  rm -f "$state"
  exit 0
fi

as_server() {
  if [ "$(id -u)" -eq 0 ]; then
    "$(command -v runuser || echo /usr/sbin/runuser)" -u nobody -- "$@"
  else
    "$@"
  fi
}

case "$action" in
  available) exit 0 ;;
  start)
    if [ -f "$state" ]; then "$0" stop "$state" || true; fi
    dir=$(mktemp -d /tmp/korvo-pg.XXXXXX)
    chmod 755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; fi
    as_server "$bindir/initdb" -D "$dir/data" -U korvo --auth=trust --no-sync \
      --encoding=UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 || {
      cat "$dir/initdb.log" >&2
      rm -rf "$dir"
      exit 1
    }
    as_server "$bindir/pg_ctl" start -w -t 60 -D "$dir/data" -l "$dir/server.log" \
      -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off \
          -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
      >/dev/null || {
      cat "$dir/server.log" >&2
      rm -rf "$dir"
      exit 1
    }
    mkdir -p "$(dirname "$state")"
    printf 'postgresql://korvo@/postgres?host=%s\n' "$dir" >"$state"
    ;;
  stop)
    [ -f "$state" ] || exit 0
    url=$(cat "$state")
    dir=${url##*host=}
    case "$dir" in
      /tmp/korvo-pg.*) ;;
      *) echo "test-postgres: unexpected state in $state" >&2; exit 1 ;;
    esac
    if [ -d "$dir/data" ]; then
      as_server "$bindir/pg_ctl" stop -w -m immediate -D "$dir/data" >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
    rm -f "$state"
    ;;
  *)
    echo "usage: $0 start|stop STATE_FILE | available" >&2
    exit 2
    ;;
esac
