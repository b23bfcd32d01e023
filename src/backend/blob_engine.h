// The storage engines behind BlobStore. BlobStore keeps what every engine
// shares: the names known to be stored and their row ids, the choice of the
// blobs an upload brings that are new, and lookups by name. An engine
// stores the new blobs with their search terms, says when they are
// searchable and reads the store for retrieval. SQLite
// (blob_store_sqlite.cpp) and PostgreSQL (blob_store_pg.cpp).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

  // Records a stored blob; the caller holds `mu` (or has the names alone).
  void add(const BlobStore::Digest& digest, int64_t id) {
    ids.emplace(digest, id);
    max_id = std::max(max_id, id);
  }
};

// A blob of an upload that the names lack, each name once.
struct NewBlob {
  BlobStore::Digest digest{};
  std::string name;
  const BlobInput* blob = nullptr;
};

// Group commit: each writer queues its item; whichever finds no write
// running takes the whole queue and writes it as one group, while the others
// wait until a group held theirs. `write(std::vector<Item*>&)` runs without
// the lock, one group at a time; `Item::done` belongs to this class.
template <class Item>
class GroupCommit {
 public:
  template <class Write>
  void submit(Item& mine, Write&& write) {
    std::unique_lock lock(mu_);
    queue_.push_back(&mine);
    while (!mine.done) {
      if (writing_) {
        cv_.wait(lock);
        continue;
      }
      writing_ = true;
      std::vector<Item*> group = std::move(queue_);
      queue_.clear();
      lock.unlock();
      write(group);
      lock.lock();
      writing_ = false;
      for (Item* item : group) item->done = true;
      cv_.notify_all();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item*> queue_;  // guarded by mu_
  bool writing_ = false;      // guarded by mu_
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
