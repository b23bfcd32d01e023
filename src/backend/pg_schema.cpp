// Implementation notes: migration N (from 1) is kMigrations[N - 1]; once
// released, a migration never changes: a new layout is a new migration.
// The text search configuration korvo_terms indexes the identifier-aware
// terms of terms.h (already split and lower-cased) with the Snowball English
// stemmer and no stop words, the counterpart of FTS5's porter tokenizer on
// the SQLite side; numbers are kept as they are.
#include "backend/pg_schema.h"

#include <string>

namespace korvo::backend {
namespace {

// Key of the advisory lock that serialises schema changes between processes.
constexpr const char* kSchemaLockKey = "7412093361508211";

constexpr const char* kMigrations[] = {
    // 1: memory service and task service.
    R"sql(
CREATE TEXT SEARCH DICTIONARY korvo_english_stem (TEMPLATE = snowball, Language = english);
CREATE TEXT SEARCH CONFIGURATION korvo_terms (PARSER = default);
ALTER TEXT SEARCH CONFIGURATION korvo_terms
  ADD MAPPING FOR asciiword, word, numword, asciihword, hword, numhword,
                  hword_asciipart, hword_part, hword_numpart
  WITH korvo_english_stem;
ALTER TEXT SEARCH CONFIGURATION korvo_terms
  ADD MAPPING FOR int, uint, float, sfloat, version WITH simple;

CREATE TABLE memory_documents(
  seq bigserial PRIMARY KEY,
  id text NOT NULL UNIQUE,
  container_tag text NOT NULL,
  content text NOT NULL,
  metadata text,
  task_type text,
  created_at bigint NOT NULL
);
CREATE INDEX memory_documents_by_tag ON memory_documents(container_tag, seq);
CREATE TABLE memory_facts(
  seq bigserial PRIMARY KEY,
  id text NOT NULL UNIQUE,
  document_id text NOT NULL,
  container_tag text NOT NULL,
  content text NOT NULL,
  created_at bigint NOT NULL,
  terms tsvector NOT NULL,
  term_count integer NOT NULL
);
CREATE INDEX memory_facts_by_tag ON memory_facts(container_tag, seq);
CREATE INDEX memory_facts_by_document ON memory_facts(document_id);
CREATE INDEX memory_facts_by_content ON memory_facts USING hash (content);
CREATE INDEX memory_facts_by_terms ON memory_facts USING gin (terms);
CREATE TABLE memory_events(
  seq bigserial PRIMARY KEY,
  id text NOT NULL UNIQUE,
  container_tag text NOT NULL,
  type text NOT NULL,
  content text NOT NULL,
  prompt_key text,
  source text,
  metadata text,
  created_at bigint NOT NULL
);
CREATE INDEX memory_events_by_tag ON memory_events(container_tag, seq);
CREATE INDEX memory_events_by_prompt
  ON memory_events(container_tag, prompt_key) WHERE prompt_key IS NOT NULL;

CREATE TABLE task_groups(
  seq bigserial PRIMARY KEY,
  id text NOT NULL UNIQUE,
  name text NOT NULL,
  blob_names text NOT NULL,
  created_at bigint NOT NULL
);
CREATE TABLE tasks(
  seq bigserial PRIMARY KEY,
  id text NOT NULL UNIQUE,
  group_id text NOT NULL REFERENCES task_groups(id) ON DELETE CASCADE,
  content text NOT NULL,
  status text NOT NULL,
  sort_order bigint NOT NULL,
  created_at bigint NOT NULL,
  updated_at bigint NOT NULL
);
CREATE INDEX tasks_by_group ON tasks(group_id, sort_order, seq);
)sql",
    // 2: blobs and their posting lists. Names, paths, content and terms are
    // bytes: a path may hold any character, and terms must sort by their
    // bytes as the lists are merged. A blob's id comes from the sequence, so
    // the ids of uploads running in several processes at once interleave and
    // segments may overlap (blob_store_pg.cpp). blob_index counts what every
    // upload added; each upload moves `generation` on.
    R"sql(
CREATE TABLE blobs(
  id bigserial PRIMARY KEY,
  name bytea NOT NULL UNIQUE,
  path bytea NOT NULL,
  content bytea NOT NULL,
  compressed boolean NOT NULL,
  line_count bigint NOT NULL,
  snippet_lines bigint NOT NULL
);
CREATE INDEX blobs_by_path ON blobs(path);
CREATE SEQUENCE blob_segment_numbers;
CREATE TABLE blob_segments(
  segment bigint PRIMARY KEY,
  first_id bigint NOT NULL,
  last_id bigint NOT NULL,
  bytes bigint NOT NULL
);
CREATE TABLE blob_postings(
  segment bigint NOT NULL,
  term bytea NOT NULL,
  data bytea NOT NULL,
  PRIMARY KEY (segment, term)
);
CREATE TABLE blob_index(
  only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
  blobs bigint NOT NULL,
  snippets bigint NOT NULL,
  generation bigint NOT NULL
);
INSERT INTO blob_index VALUES (true, 0, 0, 0);
)sql",
    // 3: a segment's lists packed into rows of a few kilobytes: each row
    // holds the lists of consecutive terms (by their bytes), keyed by its
    // first term, as entries of the term's length (4 bytes, big-endian),
    // the term, the list's length and the list. An upload then writes a few
    // hundred rows instead of a row per term, and a term is still one probe
    // per segment. Rows are kept whole in their page up to toast_tuple_target
    // and never compressed (the lists are varints already). Each existing
    // list becomes a row of its own; merges pack them.
    R"sql(
CREATE TABLE blob_packs(
  segment bigint NOT NULL,
  first_term bytea NOT NULL,
  data bytea NOT NULL,
  PRIMARY KEY (segment, first_term)
) WITH (toast_tuple_target = 8160);
ALTER TABLE blob_packs ALTER COLUMN data SET STORAGE EXTERNAL;
INSERT INTO blob_packs
  SELECT segment, term, int4send(length(term)) || term || int4send(length(data)) || data
  FROM blob_postings;
DROP TABLE blob_postings;
)sql",
    // 4: content comes compressed by the backend already (or not worth
    // compressing): long content goes out of line as it is, without
    // PostgreSQL trying its own compression first. New packs start with a
    // byte telling their form and hold varint lengths, most as a zstd frame
    // (blob_store_pg.cpp); packs and rows stored before keep their form and
    // are read as they are.
    R"sql(
ALTER TABLE blobs ALTER COLUMN content SET STORAGE EXTERNAL;
)sql",
};

static_assert(std::size(kMigrations) == kPgSchemaVersion);

constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS korvo_schema("
    " only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),"
    " version integer NOT NULL)";

Result<int> read_version(PgConn& conn) {
  auto exists = conn.query("SELECT to_regclass('korvo_schema') IS NOT NULL");
  if (!exists) return fail(exists.error());
  if (exists->text(0, 0) != "t") return 0;
  auto row = conn.query("SELECT version FROM korvo_schema");
  if (!row) return fail(row.error());
  return row->rows() == 0 ? 0 : static_cast<int>(row->int64(0, 0));
}

std::string newer_message(int found) {
  return "the database is at schema version " + std::to_string(found) +
         ", newer than this korvo-backend understands (" + std::to_string(kPgSchemaVersion) +
         "); run a newer korvo-backend";
}

}  // namespace

Result<int> postgres_schema_version(PgPool& pool) {
  int version = 0;
  auto r = pool.read([&](PgConn& conn) -> Result<void> {
    auto v = read_version(conn);
    if (!v) return fail(v.error());
    version = *v;
    return {};
  });
  if (!r) return fail(r.error());
  return version;
}

Result<void> migrate_postgres(PgPool& pool, int target) {
  if (target < 0 || target > kPgSchemaVersion) {
    return fail("no schema version " + std::to_string(target));
  }
  auto r = pool.write([&](PgConn& conn) -> Result<void> {
    auto locked = conn.query(std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")");
    if (!locked) return fail(locked.error());
    auto current = read_version(conn);
    if (!current) return fail(current.error());
    if (*current > kPgSchemaVersion) return fail(newer_message(*current));
    if (*current >= target) return {};
    if (auto t = conn.exec_script(kVersionTable); !t) return t;
    for (int v = *current + 1; v <= target; ++v) {
      if (auto m = conn.exec_script(kMigrations[v - 1]); !m) {
        return fail(m.error().wrap("migrating the schema to version " + std::to_string(v)));
      }
    }
    auto set = conn.query(
        "INSERT INTO korvo_schema(version) VALUES($1) "
        "ON CONFLICT (only_row) DO UPDATE SET version = excluded.version",
        {target});
    if (!set) return fail(set.error());
    return {};
  });
  if (!r) return fail(r.error().wrap("PostgreSQL schema"));
  return {};
}

}  // namespace korvo::backend
