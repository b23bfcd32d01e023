// The blob store on PostgreSQL. Implementation notes: an upload hashes,
// compresses and builds its posting lists on the request thread (ids local
// to the upload), then queues itself for the writer: the uploads waiting in
// one process go in together, in one transaction (group commit; when that
// fails, each upload alone). The transaction takes ids for their blobs from
// the sequence and copies them in, in name order (so two transactions
// sharing blobs wait for each other in one order). When another process
// stored one of them first, or was storing it and commits, the copy fails
// on the name and the transaction runs again with an insert that skips
// such names (ON CONFLICT DO NOTHING), keeping that process's row. The new
// rows' ids replace the local ones and the lists of all the
// uploads go in as one segment, then blob_index moves on; once committed
// every process searches them. Ids come from one sequence, so segments
// written at once by several processes overlap in ids: the store is
// interleaved() and lists are merged by id. A thread per process merges
// segments, under an advisory lock so that one process at a time does:
// past kMaxSegments once uploads pause, only past kBusySegments while they
// come.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "backend/blob_codec.h"
#include "backend/blob_engine.h"
#include "base/log.h"

namespace korvo::backend {
namespace {

// Key of the advisory lock of segment merges.
constexpr const char* kMergeLockKey = "7412093361508212";
// Segments are merged down to kMaxSegments once uploads pause (the store's
// generation has not moved for kMergeQuiet), kQuietRun at a time. While
// uploads come, only beyond kBusySegments, kMergeRun at a time: merging
// then would compete with them for the processor and write each list again
// and again as every few uploads' segments join the last merge's, while
// a search still reads only one row per segment and term.
constexpr size_t kMaxSegments = 12;
constexpr size_t kBusySegments = 48;
constexpr size_t kMergeRun = 6;
constexpr size_t kQuietRun = 12;
constexpr auto kMergeQuiet = std::chrono::milliseconds(400);
// Names remembered as not stored, at most.
constexpr size_t kMaxAbsentNames = size_t{1} << 21;
// Rows (packs of about kPackBytes) per fetch of a segment's cursor: a merge
// holds one fetch per segment it merges, up to kQuietRun of them.
constexpr int kCursorRows = 1000;

std::shared_ptr<spdlog::logger> logger() { return korvo::log::logger("korvo_backend::blobs"); }

// The digest a stored name's bytes hold; none for a value of another length.
std::optional<BlobStore::Digest> stored_digest(std::string_view name) {
  BlobStore::Digest d{};
  if (name.size() != d.size()) return std::nullopt;
  std::copy(name.begin(), name.end(), d.begin());
  return d;
}

// A segment's lists live in packs: rows of (segment, first_term, data)
// whose data holds the lists of consecutive terms as postings::PackReader
// reads them, after a byte that tells their form: kPlainPack, the entries
// as they are; kZstdPack, a zstd frame of them. Packs written before
// (schema 3) start with a zero byte and hold entries of the term's length
// (4 bytes, big-endian), the term, the list's length and the list; they are
// read as they are until a merge writes them anew. Changing this needs a
// new migration.
constexpr char kPlainPack = 1, kZstdPack = 2;
// Entries per pack, before compression: about half that once compressed,
// and still one row in its page.
constexpr size_t kPackBytes = 8000;

// The entries of one stored pack, in order.
class PackReader {
 public:
  PackReader() = default;
  // The pack in `data`, which must outlive the reader's use of it; an
  // error when its form is unknown or its frame damaged.
  Result<void> open(std::string_view data) {
    legacy_ = !data.empty() && data[0] == 0;
    rest_ = data;
    entries_ = postings::PackReader(std::string_view());
    if (legacy_ || data.empty()) return {};
    if (data[0] == kPlainPack) {
      entries_ = postings::PackReader(data.substr(1));
      return {};
    }
    if (data[0] != kZstdPack) return fail("a posting pack of an unknown form");
    auto plain = decode_content(data.substr(1), true);
    if (!plain) return fail(plain.error().wrap("a posting pack"));
    plain_ = std::move(*plain);
    entries_ = postings::PackReader(plain_);
    return {};
  }
  // The next entry; false at the end, an error when the pack is malformed.
  Result<bool> next(std::string_view& term, std::string_view& list) {
    if (!legacy_) return entries_.next(term, list);
    if (rest_.empty()) return false;
    if (!take_legacy(term) || !take_legacy(list)) return fail("a malformed posting pack");
    return true;
  }

 private:
  bool take_legacy(std::string_view& out) {
    if (rest_.size() < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(rest_.data());
    const size_t n = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
    if (rest_.size() - 4 < n) return false;
    out = rest_.substr(4, n);
    rest_.remove_prefix(4 + n);
    return true;
  }
  bool legacy_ = false;
  std::string plain_;
  postings::PackReader entries_{std::string_view()};
  std::string_view rest_;  // of a legacy pack
};

// A segment's lists in term order, a batch of packs at a time (inside the
// merge's transaction).
class PgCursor final : public postings::SegmentCursor {
 public:
  PgCursor(PgConn& conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  Result<bool> next(std::string_view& term, std::string_view& data) override {
    for (;;) {
      auto entry = pack_.next(term, data);
      if (!entry) return fail(entry.error().wrap("reading " + name_));
      if (*entry) return true;
      if (row_ >= rows_.rows()) {
        if (done_) return false;
        auto fetched = conn_.query_binary(
            "FETCH FORWARD " + std::to_string(kCursorRows) + " FROM " + name_, {});
        if (!fetched) return fail(fetched.error());
        rows_ = std::move(*fetched);
        row_ = 0;
        if (rows_.rows() < kCursorRows) done_ = true;
        if (rows_.rows() == 0) return false;
      }
      if (auto opened = pack_.open(rows_.bytes_view(row_++, 0)); !opened) {
        return fail(opened.error().wrap("reading " + name_));
      }
    }
  }

 private:
  PgConn& conn_;
  std::string name_;
  PgResult rows_;
  int row_ = 0;
  PackReader pack_;
  bool done_ = false;
};

class PgSegments final : public postings::SegmentStore {
 public:
  explicit PgSegments(PgConn& conn) : conn_(conn) {}

  Result<std::vector<postings::SegmentInfo>> segments() override {
    auto rows = conn_.query_binary(
        "SELECT segment, first_id, last_id, bytes FROM blob_segments ORDER BY first_id, segment",
        {});
    if (!rows) return fail(rows.error());
    std::vector<postings::SegmentInfo> out;
    for (int i = 0; i < rows->rows(); ++i) {
      out.push_back({rows->int64(i, 0), static_cast<uint64_t>(rows->int64(i, 1)),
                     static_cast<uint64_t>(rows->int64(i, 2)), rows->int64(i, 3)});
    }
    return out;
  }

  // Packed as they come (in term order); written by add_segment().
  Result<void> add_list(int64_t segment, std::string_view term, std::string_view data) override {
    if (segment != pending_segment_) {
      packs_ = PgCopyRows();
      pack_.clear();
      pack_first_.clear();
      pending_segment_ = segment;
    }
    const size_t entry = 20 + term.size() + data.size();
    if (!pack_.empty() && pack_.size() + entry > kPackBytes) end_pack();
    if (pack_.empty()) pack_first_ = term;
    postings::append_pack_entry(pack_, term, data);
    return {};
  }

  Result<void> add_segment(const postings::SegmentInfo& info) override {
    if (info.segment == pending_segment_) {
      if (!pack_.empty()) end_pack();
      pending_segment_ = -1;
      auto copied = conn_.copy_in(
          "COPY blob_packs(segment, first_term, data) FROM STDIN (FORMAT binary)", packs_.take());
      packs_ = PgCopyRows();
      if (!copied) return fail(copied.error());
    }
    auto r = conn_.query("INSERT INTO blob_segments VALUES($1, $2, $3, $4)",
                         {info.segment, static_cast<int64_t>(info.first_id),
                          static_cast<int64_t>(info.last_id), info.bytes});
    if (!r) return fail(r.error());
    return {};
  }

  Result<void> remove_segment(int64_t segment) override {
    for (const char* sql : {"DELETE FROM blob_packs WHERE segment = $1",
                            "DELETE FROM blob_segments WHERE segment = $1"}) {
      if (auto r = conn_.query(sql, {segment}); !r) return fail(r.error());
    }
    return {};
  }

  Result<std::unique_ptr<postings::SegmentCursor>> open_segment(int64_t segment) override {
    std::string name = "korvo_segment_" + std::to_string(segment);
    auto r = conn_.query("DECLARE " + name +
                             " NO SCROLL CURSOR FOR SELECT data FROM blob_packs "
                             "WHERE segment = $1 ORDER BY first_term",
                         {segment});
    if (!r) return fail(r.error());
    return std::unique_ptr<postings::SegmentCursor>(new PgCursor(conn_, std::move(name)));
  }

  Result<void> read_term(std::string_view term,
                         const std::function<Result<void>(std::string_view)>& part) override {
    // Per segment the pack that would hold the term: the one with the
    // greatest first term not after it.
    auto rows = conn_.query_binary(
        "SELECT s.segment, p.data FROM blob_segments s CROSS JOIN LATERAL "
        "(SELECT data FROM blob_packs WHERE segment = s.segment AND first_term <= $1 "
        "ORDER BY first_term DESC LIMIT 1) p ORDER BY s.first_id, s.segment",
        {PgParam::bytes(term)});
    if (!rows) return fail(rows.error());
    PackReader pack;
    for (int i = 0; i < rows->rows(); ++i) {
      auto opened = pack.open(rows->bytes_view(i, 1));
      std::string_view t, list;
      for (;;) {
        auto entry = opened ? pack.next(t, list) : fail(opened.error());
        if (!entry) {
          return fail(entry.error().wrap("reading segment " + std::to_string(rows->int64(i, 0))));
        }
        if (!*entry || t > term) break;
        if (t == term) {
          if (auto r = part(list); !r) return r;
          break;
        }
      }
    }
    return {};
  }

  // indexed_id: the generation, which every upload moves on.
  Result<postings::Progress> progress() override {
    auto rows = conn_.query_binary("SELECT generation, snippets FROM blob_index", {});
    if (!rows) return fail(rows.error());
    if (rows->rows() == 0) return postings::Progress{};
    return postings::Progress{rows->int64(0, 0), rows->int64(0, 1)};
  }

  Result<void> set_progress(const postings::Progress& progress) override {
    auto r = conn_.query("UPDATE blob_index SET generation = $1, snippets = $2",
                         {progress.indexed_id, progress.snippets});
    if (!r) return fail(r.error());
    return {};
  }

  Result<int64_t> new_segment_number(std::span<const postings::SegmentInfo>) override {
    auto r = conn_.query_binary("SELECT nextval('blob_segment_numbers')", {});
    if (!r) return fail(r.error());
    return r->int64(0, 0);
  }

  bool interleaved() const override { return true; }

 private:
  void end_pack() {
    bool compressed = false;
    std::string frame = encode_content(pack_, compressed);
    stored_.assign(1, compressed ? kZstdPack : kPlainPack);
    stored_ += frame;
    packs_.row(3);
    packs_.add_int64(pending_segment_);
    packs_.add_bytes(pack_first_);
    packs_.add_bytes(stored_);
    pack_.clear();
  }

  PgConn& conn_;
  int64_t pending_segment_ = -1;
  PgCopyRows packs_;
  std::string pack_;
  std::string pack_first_;
  std::string stored_;
};

class PgView final : public BlobView {
 public:
  explicit PgView(PgConn& conn) : conn_(conn), segments_(conn) {}
  postings::SegmentStore& segments() override { return segments_; }

  Result<int64_t> blob_count() override {
    auto rows = conn_.query_binary("SELECT blobs FROM blob_index", {});
    if (!rows) return fail(rows.error());
    return rows->rows() == 0 ? 0 : rows->int64(0, 0);
  }

  Result<void> read_blobs(std::span<const int64_t> ids,
                          const std::function<Result<void>(BlobRecord&&)>& row) override {
    if (ids.empty()) return {};
    std::string list = "{";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) list += ',';
      list += std::to_string(ids[i]);
    }
    list += '}';
    auto rows = conn_.query_binary(
        "SELECT id, name, path, content, compressed, line_count, snippet_lines FROM blobs "
        "WHERE id = ANY($1::bigint[])",
        {list});
    if (!rows) return fail(rows.error());
    for (int i = 0; i < rows->rows(); ++i) {
      const auto digest = stored_digest(rows->bytes_view(i, 1)).value_or(BlobStore::Digest{});
      auto content = decode_content(rows->bytes_view(i, 3), rows->boolean(i, 4));
      if (!content) {
        return fail(content.error().wrap("reading blob " + BlobStore::format_name(digest)));
      }
      if (auto r = row({rows->int64(i, 0), BlobStore::format_name(digest), rows->bytes(i, 2),
                        std::move(*content), rows->int64(i, 5), rows->int64(i, 6)});
          !r)
        return r;
    }
    return {};
  }

  Result<std::vector<std::pair<int64_t, int64_t>>> blobs_at(std::string_view path) override {
    auto rows = conn_.query_binary("SELECT id, line_count FROM blobs WHERE path = $1",
                                   {PgParam::bytes(path)});
    if (!rows) return fail(rows.error());
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int i = 0; i < rows->rows(); ++i) out.emplace_back(rows->int64(i, 0), rows->int64(i, 1));
    return out;
  }

 private:
  PgConn& conn_;
  PgSegments segments_;
};

std::string_view digest_bytes(const BlobStore::Digest& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

// One new blob of an upload, ready to write.
struct PgBlob {
  BlobStore::Digest digest{};
  const BlobInput* blob = nullptr;
  std::string stored;
  bool compressed = false;
  int64_t line_count = 0;
  int64_t snippet_lines = 0;
  int64_t snippets = 0;
  int64_t id = 0;  // once written; 0 when another upload stored it
};

// An upload's new blobs and their lists (by local id: index into `fresh`
// << kSnippetBits | snippet) waiting to be written, and once written its
// outcome.
struct PgUpload {
  std::vector<PgBlob> fresh;
  std::vector<postings::List> lists;
  Result<void> result;
  bool done = false;  // see GroupCommit
};

class PgBlobEngine final : public BlobEngine {
 public:
  using Digest = BlobStore::Digest;
  PgBlobEngine(PgPool& pool, BlobNames& names) : pg_(&pool), names_(names) {}
  ~PgBlobEngine() override;

  static Result<std::unique_ptr<PgBlobEngine>> open(PgPool& pool, BlobNames& names);

  bool names_complete() const override { return false; }
  Result<void> resolve(std::span<const Digest> digests) override;
  Result<void> store(std::vector<NewBlob>& fresh) override;
  Result<int64_t> wait_searchable() override;
  Result<void> read(const std::function<Result<void>(BlobView&)>& fn) override;
  bool has_postings() const override { return true; }

 private:
  struct DigestHash {
    size_t operator()(const Digest& d) const {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);  // the digest is already uniformly spread
      return h;
    }
  };

  // Merges segments while there are too many, one process at a time; runs
  // on indexer_ when an upload asks (flush_wanted_).
  void merge_loop();
  void resolve_logged(std::span<const Digest> digests);
  // Writes the blobs of every waiting store() in one transaction, or each
  // upload in its own when that fails, and records their outcomes.
  void write_group(std::vector<PgUpload*>& group);
  // The blobs and lists of `group` in one transaction, the lists as one
  // segment.
  Result<void> write_uploads(std::span<PgUpload* const> group);

  PgPool* pg_;
  BlobNames& names_;
  std::mutex index_mu_;
  std::condition_variable index_cv_;  // wakes the merge thread
  bool flush_wanted_ = false;         // guarded by index_mu_
  bool stopping_ = false;             // guarded by index_mu_
  std::thread indexer_;
  // Group commit: a store() queues its prepared upload; whichever caller
  // finds no write running takes the whole queue into one transaction, so
  // that concurrent uploads share one commit and one segment.
  GroupCommit<PgUpload> commits_;
  // Names looked up and not stored at `absent_generation_`
  // (blob_index.generation); asked again once an upload moved it on.
  std::mutex absent_mu_;
  std::unordered_set<Digest, DigestHash> absent_;  // guarded by absent_mu_
  int64_t absent_generation_ = -1;                 // guarded by absent_mu_
};

}  // namespace

Result<std::unique_ptr<PgBlobEngine>> PgBlobEngine::open(PgPool& pool, BlobNames& names) {
  std::unique_ptr<PgBlobEngine> store(new PgBlobEngine(pool, names));
  auto loaded = pool.read([&](PgConn& conn) -> Result<void> {
    auto rows = conn.query_binary("SELECT id, name FROM blobs", {});
    if (!rows) return fail(rows.error());
    for (int i = 0; i < rows->rows(); ++i)
      if (auto d = stored_digest(rows->bytes_view(i, 1))) names.add(*d, rows->int64(i, 0));
    return {};
  });
  if (!loaded) return fail(loaded.error().wrap("loading blob names from PostgreSQL"));
  logger()->info("{} blobs in the store", names.ids.size());
  {
    std::lock_guard lock(store->index_mu_);
    store->flush_wanted_ = true;  // merges what a stopped run left
  }
  PgBlobEngine* s = store.get();
  store->indexer_ = std::thread([s] { s->merge_loop(); });
  return store;
}

Result<void> PgBlobEngine::resolve(std::span<const Digest> digests) {
  std::vector<const Digest*> unknown;
  {
    std::shared_lock lock(names_.mu);
    for (const auto& d : digests)
      if (names_.ids.find(d) == names_.ids.end()) unknown.push_back(&d);
  }
  if (unknown.empty()) return {};
  std::sort(unknown.begin(), unknown.end(),
            [](const Digest* a, const Digest* b) { return *a < *b; });
  unknown.erase(std::unique(unknown.begin(), unknown.end(),
                            [](const Digest* a, const Digest* b) { return *a == *b; }),
                unknown.end());
  // One statement reads the names and the generation (blob_index's, which
  // every upload moves on) from one snapshot, so names found absent are
  // asked again once an upload commits after it. Names found absent at the
  // generation last seen are not asked, unless the answer tells that the
  // generation has moved: then they are asked in a second statement.
  PgResult rows, again;
  int64_t generation = 0;
  std::vector<const Digest*> asked, skipped;
  int64_t assumed = -1;
  {
    std::lock_guard lock(absent_mu_);
    assumed = absent_generation_;
    for (const Digest* d : unknown) (absent_.contains(*d) ? skipped : asked).push_back(d);
  }
  auto lookup = [](PgConn& conn, std::span<const Digest* const> names) {
    PgBinaryArray array(PgBinaryArray::kBytea);
    for (const Digest* d : names) array.add_bytes(digest_bytes(*d));
    return conn.query_binary(
        "SELECT i.generation, b.id, b.name FROM blob_index i "
        "LEFT JOIN blobs b ON b.name = ANY($1::bytea[])",
        {array.param()});
  };
  auto r = pg_->read([&](PgConn& conn) -> Result<void> {
    auto found = lookup(conn, asked);
    if (!found) return fail(found.error());
    rows = std::move(*found);
    generation = rows.rows() > 0 ? rows.int64(0, 0) : 0;
    if (generation == assumed || skipped.empty()) return {};
    // Absent at an older generation: perhaps stored since.
    auto more = lookup(conn, skipped);
    if (!more) return fail(more.error());
    again = std::move(*more);
    const int64_t later = again.rows() > 0 ? again.int64(0, 0) : 0;
    // What the first statement found absent may be stored by now.
    if (later != generation) asked.clear();
    generation = later;
    asked.insert(asked.end(), skipped.begin(), skipped.end());
    return {};
  });
  if (!r) return r;
  std::unordered_set<Digest, DigestHash> present;
  {
    std::unique_lock lock(names_.mu);
    for (const PgResult* result : {&rows, &again}) {
      for (int i = 0; i < result->rows(); ++i) {
        if (result->is_null(i, 1)) continue;
        if (auto d = stored_digest(result->bytes_view(i, 2))) {
          names_.add(*d, result->int64(i, 1));
          present.insert(*d);
        }
      }
    }
  }
  std::lock_guard lock(absent_mu_);
  if (generation < absent_generation_) return {};  // another lookup saw a later one
  if (generation > absent_generation_) {
    absent_.clear();
    absent_generation_ = generation;
  }
  if (absent_.size() > kMaxAbsentNames) absent_.clear();
  for (const Digest* d : asked)
    if (!present.contains(*d)) absent_.insert(*d);
  return {};
}

Result<int64_t> PgBlobEngine::wait_searchable() {
  int64_t generation = 0;
  auto r = pg_->read([&](PgConn& conn) -> Result<void> {
    auto rows = conn.query_binary("SELECT generation FROM blob_index", {});
    if (!rows) return fail(rows.error());
    if (rows->rows() > 0) generation = rows->int64(0, 0);
    return {};
  });
  if (!r) return fail(r.error());
  return generation;
}

Result<void> PgBlobEngine::read(const std::function<Result<void>(BlobView&)>& fn) {
  return pg_->read([&](PgConn& conn) {
    PgView view(conn);
    return fn(view);
  });
}

Result<void> PgBlobEngine::store(std::vector<NewBlob>& blobs) {
  PgUpload mine;
  mine.fresh.reserve(blobs.size());
  for (const auto& b : blobs) {
    PgBlob n;
    n.digest = b.digest;
    n.blob = b.blob;
    mine.fresh.push_back(std::move(n));
  }
  // Name order: uploads that share blobs lock their rows in one order.
  std::sort(mine.fresh.begin(), mine.fresh.end(),
            [](const PgBlob& a, const PgBlob& b) { return a.digest < b.digest; });
  postings::Builder builder;
  size_t text_bytes = 0;
  for (const auto& n : mine.fresh) text_bytes += n.blob->content.size();
  builder.reserve(text_bytes);
  for (size_t i = 0; i < mine.fresh.size(); ++i) {
    PgBlob& n = mine.fresh[i];
    n.line_count = count_lines(n.blob->content);
    n.snippet_lines = snippet_lines_for(n.line_count);
    n.stored = encode_content(n.blob->content, n.compressed);
    n.snippets = add_snippets(builder, static_cast<uint64_t>(i) << kSnippetBits, n.blob->path,
                              n.blob->content, n.snippet_lines);
  }
  auto local_lists = builder.take_stemmed();
  if (!local_lists) return fail(local_lists.error().wrap("indexing blobs"));
  mine.lists = std::move(*local_lists);

  commits_.submit(mine, [&](std::vector<PgUpload*>& group) { write_group(group); });
  if (!mine.result) return fail(mine.result.error().wrap("storing blobs"));
  // Blobs another upload stored first: their ids for the cache.
  std::vector<Digest> others;
  for (const auto& n : mine.fresh)
    if (n.id == 0) others.push_back(n.digest);
  if (!others.empty()) resolve_logged(others);
  return {};
}

void PgBlobEngine::write_group(std::vector<PgUpload*>& group) {
  auto start = std::chrono::steady_clock::now();
  auto written = write_uploads(group);
  size_t blobs = 0;
  for (const PgUpload* u : group) blobs += u->fresh.size();
  logger()->debug(
      "wrote {} blobs of {} uploads in one transaction, {:.1f} ms", blobs, group.size(),
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  if (!written && group.size() > 1) {
    // One upload's fault must not fail the others: each alone, as it came.
    for (PgUpload* u : group) u->result = write_uploads(std::span(&u, 1));
  } else {
    for (PgUpload* u : group) u->result = written;
  }
  bool any = false;
  {
    std::unique_lock lock(names_.mu);
    for (const PgUpload* u : group) {
      if (!u->result) continue;
      for (const auto& n : u->fresh) {
        if (n.id == 0) continue;
        any = true;
        names_.add(n.digest, n.id);
      }
    }
  }
  if (!any) return;
  {
    std::lock_guard lock(index_mu_);
    flush_wanted_ = true;
  }
  index_cv_.notify_all();
}

namespace {

// Stores `rows` by COPY, with ids taken from the blobs' sequence first: the
// cheap way in. Fails with SQLSTATE 23505 when another transaction stored
// one of the names, or is storing it and commits.
Result<void> copy_blobs(PgConn& conn, std::span<PgBlob* const> rows) {
  const auto count = static_cast<int64_t>(rows.size());
  auto taken =
      conn.query_binary("SELECT nextval('blobs_id_seq') FROM generate_series(1, $1)", {count});
  if (!taken) return fail(taken.error());
  if (taken->rows() != count) {
    return fail("PostgreSQL gave " + std::to_string(taken->rows()) + " blob ids for " +
                std::to_string(count) + " blobs");
  }
  std::vector<int64_t> ids(rows.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = taken->int64(static_cast<int>(i), 0);
  std::sort(ids.begin(), ids.end());
  PgCopyRows copy;
  size_t bytes = 32;
  for (const PgBlob* n : rows) bytes += 80 + n->blob->path.size() + n->stored.size();
  copy.reserve(bytes);
  for (size_t i = 0; i < rows.size(); ++i) {
    PgBlob& n = *rows[i];
    n.id = ids[i];
    copy.row(7);
    copy.add_int64(n.id);
    copy.add_bytes(digest_bytes(n.digest));
    copy.add_bytes(n.blob->path);
    copy.add_bytes(n.stored);
    copy.add_bool(n.compressed);
    copy.add_int64(n.line_count);
    copy.add_int64(n.snippet_lines);
  }
  return conn.copy_in(
      "COPY blobs(id, name, path, content, compressed, line_count, snippet_lines) "
      "FROM STDIN (FORMAT binary)",
      copy.take());
}

// Stores those of `rows` no other transaction stored: a name stored first
// elsewhere keeps that row (id 0 here), and one being stored elsewhere
// waits for that transaction to end.
Result<void> insert_blobs(PgConn& conn, std::span<PgBlob* const> rows) {
  PgBinaryArray col_names(PgBinaryArray::kBytea), col_paths(PgBinaryArray::kBytea),
      col_content(PgBinaryArray::kBytea), col_compressed(PgBinaryArray::kBool),
      col_lines(PgBinaryArray::kInt8), col_snippet_lines(PgBinaryArray::kInt8);
  for (const PgBlob* n : rows) {
    col_names.add_bytes(digest_bytes(n->digest));
    col_paths.add_bytes(n->blob->path);
    col_content.add_bytes(n->stored);
    col_compressed.add_bool(n->compressed);
    col_lines.add_int64(n->line_count);
    col_snippet_lines.add_int64(n->snippet_lines);
  }
  auto inserted = conn.query_binary(
      "INSERT INTO blobs(name, path, content, compressed, line_count, snippet_lines) "
      "SELECT * FROM unnest($1::bytea[], $2::bytea[], $3::bytea[], $4::boolean[], "
      "$5::bigint[], $6::bigint[]) ON CONFLICT (name) DO NOTHING RETURNING id, name",
      {col_names.param(), col_paths.param(), col_content.param(), col_compressed.param(),
       col_lines.param(), col_snippet_lines.param()});
  if (!inserted) return fail(inserted.error());
  std::unordered_map<std::string_view, int64_t> ids;
  for (int i = 0; i < inserted->rows(); ++i)
    ids.emplace(inserted->bytes_view(i, 1), inserted->int64(i, 0));
  for (PgBlob* n : rows) {
    auto it = ids.find(digest_bytes(n->digest));
    n->id = it == ids.end() ? 0 : it->second;
  }
  return {};
}

}  // namespace

Result<void> PgBlobEngine::write_uploads(std::span<PgUpload* const> group) {
  // Every new blob of the group once, in name order; a blob two uploads
  // bring goes in with the first, and the second takes it from the cache.
  std::vector<PgBlob*> rows;
  for (PgUpload* u : group)
    for (PgBlob& n : u->fresh) rows.push_back(&n);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const PgBlob* a, const PgBlob* b) { return a->digest < b->digest; });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const PgBlob* a, const PgBlob* b) { return a->digest == b->digest; }),
             rows.end());

  bool conflict = false;
  auto transaction = [&](PgConn& conn, bool by_copy) -> Result<void> {
    for (PgUpload* u : group)
      for (auto& n : u->fresh) n.id = 0;
    auto stored = by_copy ? copy_blobs(conn, rows) : insert_blobs(conn, rows);
    if (!stored) {
      if (by_copy && conn.last_sqlstate() == "23505") conflict = true;
      return stored;
    }
    int64_t added = 0, snippets = 0, first = INT64_MAX, last = 0;
    for (const PgBlob* n : rows) {
      if (n->id == 0) continue;
      ++added;
      snippets += n->snippets;
      first = std::min(first, n->id);
      last = std::max(last, n->id);
    }
    if (added == 0) return {};
    // Each upload's lists with the rows' ids for the local ones; a term's
    // lists of several uploads become one.
    struct Part {
      std::string_view term;
      const PgUpload* upload;
      const std::vector<uint64_t>* local;
    };
    std::vector<Part> parts;
    for (const PgUpload* u : group)
      for (const auto& list : u->lists) parts.push_back({list.term, u, &list.ids});
    if (group.size() > 1) {
      std::stable_sort(parts.begin(), parts.end(),
                       [](const Part& a, const Part& b) { return a.term < b.term; });
    }
    // The encoded lists end to end, and where each term's begins.
    std::string encoded;
    std::vector<std::pair<std::string_view, size_t>> starts;
    starts.reserve(parts.size());
    std::vector<uint64_t> ids_of_term;
    constexpr uint64_t kSnippetMask = (uint64_t{1} << kSnippetBits) - 1;
    for (size_t p = 0; p < parts.size();) {
      const std::string_view term = parts[p].term;
      ids_of_term.clear();
      for (; p < parts.size() && parts[p].term == term; ++p) {
        for (uint64_t l : *parts[p].local) {
          int64_t id = parts[p].upload->fresh[l >> kSnippetBits].id;
          if (id == 0) continue;
          ids_of_term.push_back(static_cast<uint64_t>(id) << kSnippetBits | (l & kSnippetMask));
        }
      }
      if (ids_of_term.empty()) continue;
      // Within an upload ids follow the rows' order, which is its local
      // order; the uploads of a group interleave.
      if (!std::is_sorted(ids_of_term.begin(), ids_of_term.end()))
        std::sort(ids_of_term.begin(), ids_of_term.end());
      starts.emplace_back(term, encoded.size());
      if (!postings::encode(ids_of_term, encoded)) {
        return fail("the list of a term holds an id twice");
      }
    }
    postings::ListViews lists;
    lists.reserve(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1].second : encoded.size();
      lists.emplace_back(starts[i].first, std::string_view(encoded).substr(starts[i].second,
                                                                           end - starts[i].second));
    }
    PgSegments segments(conn);
    auto segment =
        postings::write_segment(segments, lists, static_cast<uint64_t>(first) << kSnippetBits,
                                static_cast<uint64_t>(last) << kSnippetBits | kSnippetMask);
    if (!segment) return fail(segment.error());
    // Last, so that the row lock it takes is held only until COMMIT.
    auto counted = conn.query(
        "UPDATE blob_index SET blobs = blobs + $1, snippets = snippets + $2, "
        "generation = generation + 1",
        {added, snippets});
    if (!counted) return fail(counted.error());
    return {};
  };
  auto written = pg_->write([&](PgConn& conn) { return transaction(conn, true); });
  if (written || !conflict) return written;
  // Another process stored some of these blobs meanwhile: the insert that
  // keeps its rows.
  return pg_->write([&](PgConn& conn) { return transaction(conn, false); });
}

void PgBlobEngine::merge_loop() {
  std::unique_lock lock(index_mu_);
  for (;;) {
    index_cv_.wait(lock, [&] { return stopping_ || flush_wanted_; });
    if (stopping_) return;
    flush_wanted_ = false;
    lock.unlock();
    // The generation when last looked at, and since when it has not moved.
    int64_t seen_generation = -1;
    auto seen_since = std::chrono::steady_clock::now();
    for (;;) {
      bool merged = false, waiting = false;
      size_t count = 0;
      auto start = std::chrono::steady_clock::now();
      auto r = pg_->write([&](PgConn& conn) -> Result<void> {
        auto locked = conn.query_binary(
            std::string("SELECT pg_try_advisory_xact_lock(") + kMergeLockKey + ")", {});
        if (!locked) return fail(locked.error());
        if (!locked->boolean(0, 0)) return {};  // another process merges
        PgSegments segments(conn);
        auto all = segments.segments();
        if (!all) return fail(all.error());
        if (all->size() <= kMaxSegments) return {};
        auto progress = segments.progress();
        if (!progress) return fail(progress.error());
        const auto now = std::chrono::steady_clock::now();
        if (progress->indexed_id != seen_generation) {
          seen_generation = progress->indexed_id;
          seen_since = now;
        }
        const bool quiet = now - seen_since >= kMergeQuiet;
        auto choice = quiet ? postings::choose_merge(*all, kMaxSegments, kQuietRun)
                            : postings::choose_merge(*all, kBusySegments, kMergeRun);
        if (!choice) {
          waiting = true;  // until uploads pause
          return {};
        }
        merged = true;
        count = choice->second - choice->first;
        return postings::merge_segments(segments, std::span(*all).subspan(choice->first, count));
      });
      if (!r) {
        logger()->warn("merging posting segments failed: {}", r.error().message());
        break;
      }
      if (merged) {
        logger()->debug(
            "merged {} posting segments in {:.1f} ms", count,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      } else if (!waiting) {
        break;
      }
      std::unique_lock stop(index_mu_);
      if (waiting) index_cv_.wait_for(stop, kMergeQuiet / 4, [&] { return stopping_; });
      if (stopping_) break;
    }
    lock.lock();
  }
}

PgBlobEngine::~PgBlobEngine() {
  {
    std::lock_guard lock(index_mu_);
    stopping_ = true;
  }
  index_cv_.notify_all();
  if (indexer_.joinable()) indexer_.join();
}

void PgBlobEngine::resolve_logged(std::span<const Digest> digests) {
  if (auto r = resolve(digests); !r)
    logger()->error("looking up blob names: {}", r.error().message());
}

Result<std::unique_ptr<BlobEngine>> open_pg_engine(PgPool& pool, BlobNames& names) {
  auto engine = PgBlobEngine::open(pool, names);
  if (!engine) return fail(engine.error());
  return std::unique_ptr<BlobEngine>(std::move(*engine));
}

}  // namespace korvo::backend
