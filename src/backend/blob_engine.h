// The storage engines behind BlobStore. BlobStore keeps what every engine
// shares: the names known to be stored and their row ids, the choice of the
// blobs an upload brings that are new, and lookups by name. An engine
// stores the new blobs with their search terms, says when they are
// searchable and reads the store for retrieval. SQLite
// (blob_store_sqlite.cpp) and PostgreSQL (blob_store_pg.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "backend/blob_store.h"
#include "backend/digest_index.h"
#include "base/error.h"

namespace korvo::backend {

// The names known to be stored and their row ids. On SQLite every stored
// name; on PostgreSQL a cache that lookups fill.
struct BlobNames {
  mutable std::shared_mutex mu;
  DigestIndex ids;     // guarded by mu
  int64_t max_id = 0;  // guarded by mu
};

// A blob of an upload that the names lack, each name once.
struct NewBlob {
  BlobStore::Digest digest{};
  std::string name;
  const BlobInput* blob = nullptr;
};

class BlobEngine {
 public:
  virtual ~BlobEngine() = default;

  // True when the names hold every stored blob, so a name they lack is not
  // stored and nothing needs looking up.
  virtual bool names_complete() const = 0;
  // Looks up the digests the names lack and adds those stored.
  virtual Result<void> resolve(std::span<const BlobStore::Digest> digests) = 0;
  // Stores `fresh`, all or nothing, and adds the ids of the rows written to
  // the names (a blob another request stored meanwhile keeps its row). The
  // error is the one put() gives.
  virtual Result<void> store(std::vector<NewBlob>& fresh) = 0;
  // See BlobStore::wait_searchable.
  virtual Result<int64_t> wait_searchable() = 0;
  virtual Result<void> read(const std::function<Result<void>(BlobView&)>& fn) = 0;
  // See BlobStore::has_postings.
  virtual bool has_postings() const = 0;
};

// Creates the tables if needed and loads the names already stored.
Result<std::unique_ptr<BlobEngine>> open_sqlite_engine(Database& db, BlobNames& names);
Result<std::unique_ptr<BlobEngine>> open_pg_engine(PgPool& pool, BlobNames& names);

}  // namespace korvo::backend
