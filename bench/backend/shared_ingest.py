#!/usr/bin/env python3
"""Ingest of a source tree through one or more korvo-backend processes.

    bench/backend/shared_ingest.py BACKEND_BINARY ROOT [--database URL]
        [--processes N] [--clients C] [--batch-bytes B] [--queries Q]

Starts N korvo-backend processes (each with a fresh data directory; with
--database all of them on that PostgreSQL database, otherwise each on its
own SQLite file, so use N=1 then), uploads every text file under ROOT in
batches of about B bytes from C client threads spread over the processes,
and prints the wall time, files and MB per second, and the CPU time the
backend processes (and, on a local PostgreSQL server, the sessions of the
database) spent on it. Then retrieval: Q queries
(identifiers taken from the tree), each listing every uploaded name plus
the names of small filler files up to 100,000 (uploaded first, so that
every listed name is stored, as in a large project; --unstored-filler lists
names nothing stores instead), sent round robin to the processes; prints
the median and p95 wall time. The data directories are removed at the end;
the database is left as it is (drop it yourself).
"""
import argparse
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port):
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("backend did not start")


def files_of(root):
    out = []
    for d, _, names in os.walk(root):
        for n in sorted(names):
            p = os.path.join(d, n)
            try:
                with open(p, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if b"\0" in data[:8192] or len(data) > 1 << 20:
                continue
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                continue
            out.append((os.path.relpath(p, root), text))
    return out


def cpu_seconds(pid):
    """User plus system CPU seconds of a process; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def session_pids(database_url):
    """The local PostgreSQL server processes serving the URL's database
    (their titles name it); none for another host."""
    m = re.match(r"postgres(?:ql)?://[^/]*/([^?]+)", database_url)
    if not m:
        return []
    name = " " + m.group(1) + " "
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                title = f.read().decode(errors="replace")
        except OSError:
            continue
        if title.startswith("postgres: ") and name in title:
            out.append(int(pid))
    return out


def post(port, token, path, body):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("POST", path, body=body, headers={
        "Authorization": "Bearer " + token, "Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status != 200:
        raise SystemExit(f"{path}: {r.status} {data[:200]!r}")
    return json.loads(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("backend")
    ap.add_argument("root")
    ap.add_argument("--database", default="")
    ap.add_argument("--processes", type=int, default=1)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--batch-bytes", type=int, default=1 << 20)
    ap.add_argument("--queries", type=int, default=30)
    ap.add_argument("--unstored-filler", action="store_true")
    a = ap.parse_args()

    token = "bench-" + os.urandom(12).hex()
    env = dict(os.environ, KORVO_BACKEND_TOKEN=token)
    if a.database:
        env["KORVO_BACKEND_DATABASE"] = a.database
    procs, ports, dirs = [], [], []
    for _ in range(a.processes):
        d = tempfile.mkdtemp()
        port = free_port()
        log = open(os.path.join(d, "backend.log"), "w")
        procs.append(subprocess.Popen(
            [a.backend, "--listen", f"127.0.0.1:{port}", "--data-dir", d], env=env, stderr=log))
        ports.append(port)
        dirs.append(d)
    try:
        for p in ports:
            wait_port(p)
        files = files_of(a.root)
        total = sum(len(t.encode()) for _, t in files)
        batches, cur, size = [], [], 0
        for path, text in files:
            cur.append({"path": path, "content": text})
            size += len(text)
            if size >= a.batch_bytes:
                batches.append(cur)
                cur, size = [], 0
        if cur:
            batches.append(cur)
        bodies = [json.dumps({"blobs": b}) for b in batches]
        names, lock = [], threading.Lock()
        next_batch = [0]

        def client(i):
            port = ports[i % len(ports)]
            while True:
                with lock:
                    k = next_batch[0]
                    next_batch[0] += 1
                if k >= len(bodies):
                    return
                got = post(port, token, "/batch-upload", bodies[k])["blob_names"]
                with lock:
                    names.extend(got)

        cpu0 = {p.pid: cpu_seconds(p.pid) for p in procs}
        start = time.monotonic()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(a.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The first retrieval through each process returns once every
        # upload before it is searchable.
        for p in ports:
            post(p, token, "/agents/codebase-retrieval", json.dumps(
                {"information_request": "x", "blobs": {"added_blobs": names[:1]}}))
        wall = time.monotonic() - start
        backend_cpu = sum(cpu_seconds(p) - c for p, c in cpu0.items())
        # Sessions opened for the ingest; the pools keep them open.
        server_cpu = sum(cpu_seconds(p) for p in session_pids(a.database)) if a.database else 0
        print(f"ingest: {len(files)} files, {total / 1e6:.1f} MB in {len(bodies)} uploads, "
              f"{a.processes} process(es), {a.clients} clients: {wall:.2f} s wall, "
              f"{len(files) / wall:.0f} files/s, {total / 1e6 / wall:.1f} MB/s; CPU: "
              f"backends {backend_cpu:.2f} s"
              + (f", PostgreSQL sessions {server_cpu:.2f} s" if a.database else ""))

        rng = random.Random(7)
        idents = sorted({m for _, t in files[:2000]
                         for m in re.findall(r"\b[A-Z][a-z]+[A-Z][A-Za-z]{3,}\b", t)})
        queries = rng.sample(idents, min(a.queries, len(idents)))
        listed = list(names)
        if a.unstored_filler:
            while len(listed) < 100000:
                listed.append(hashlib.sha256(str(len(listed)).encode()).hexdigest())
        else:
            filler = [{"path": f"filler/{i // 1000}/f{i}.txt", "content": f"filler {i}\n"}
                      for i in range(100000 - len(listed))]
            t0 = time.monotonic()
            for k in range(0, len(filler), 5000):
                got = post(ports[k // 5000 % len(ports)], token, "/batch-upload",
                           json.dumps({"blobs": filler[k:k + 5000]}))["blob_names"]
                listed.extend(got)
            print(f"filler: {len(filler)} small files in {time.monotonic() - t0:.1f} s")
        times = []
        for i, q in enumerate(queries):
            body = json.dumps({"information_request": "where is " + q + " defined",
                               "blobs": {"added_blobs": listed, "deleted_blobs": []}})
            t0 = time.monotonic()
            post(ports[i % len(ports)], token, "/agents/codebase-retrieval", body)
            times.append((time.monotonic() - t0) * 1000)
        times.sort()
        print(f"retrieval: {len(times)} queries, {len(listed)} names listed: median "
              f"{statistics.median(times):.1f} ms, p95 {times[int(len(times) * 0.95) - 1]:.1f} ms")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
        for d in dirs:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
