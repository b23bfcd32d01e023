// The memory service of korvo-backend: memory documents and the memory facts
// they hold (searchable over identifier-aware terms, ranked by BM25), and the
// behaviour events that the Taste profile is learned from. Everything is kept
// per container tag: no operation reads or changes another container's rows.
// Two engines keep it: SQLite (FTS5) and PostgreSQL (tsvector). Both are
// thread-safe: every operation runs on pooled connections, each write in one
// transaction. Outside text is only ever bound as a statement parameter.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/db.h"
#include "backend/pg.h"
#include "base/error.h"

namespace korvo::backend {

// A saved memory document. Each document holds one memory fact (same
// content); the fact has its own id, which search results show and which
// forgetting takes.
struct MemoryDocument {
  std::string id;  // "doc_..."
  std::string container_tag;
  std::string content;
  std::optional<nlohmann::json> metadata;
  std::optional<std::string> task_type;
  int64_t created_at = 0;  // milliseconds since the epoch
  std::vector<std::string> fact_ids;
};

struct MemoryFact {
  std::string id;  // "mem_..."
  std::string document_id;
  std::string content;
  std::optional<nlohmann::json> metadata;
  int64_t created_at = 0;
};

struct SearchHit {
  MemoryFact fact;
  // Share of the query's terms found in the fact, 0 to 1.
  double score = 0;
};

struct DocumentPage {
  std::vector<MemoryDocument> documents;  // newest first
  int64_t total = 0;                      // documents in the container
};

struct MemoryEvent {
  std::string id;  // "evt_..."
  std::string type;
  std::string content;
  std::optional<std::string> source;
  std::optional<nlohmann::json> metadata;
  int64_t created_at = 0;
  int64_t seq = 0;  // insertion order; larger is newer
};

struct ImportCounts {
  int64_t imported = 0;
  int64_t skipped = 0;
};

// The event types the service records.
bool is_event_type(std::string_view type);
inline constexpr const char* kEventTypes =
    "prompt_submitted, assistant_response_accepted, assistant_response_rejected, "
    "user_edited_code, user_reverted_change, review_comment_added, preference_corrected, "
    "session_imported";

// Text with every run of white space (Unicode) made one space, trimmed: the
// form in which two prompts count as the same.
std::string normalize_space(std::string_view text);

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // The SQLite store; creates the tables when missing. `db` must outlive it.
  static Result<std::unique_ptr<MemoryStore>> open(Database& db);
  // The PostgreSQL store over a migrated schema (migrate_postgres). `pool`
  // must outlive it.
  static std::unique_ptr<MemoryStore> open(PgPool& pool);

  virtual Result<MemoryDocument> save_document(std::string_view tag, std::string_view content,
                                               const std::optional<nlohmann::json>& metadata,
                                               const std::optional<std::string>& task_type) = 0;
  // Page `page` (from 1) of `limit` documents, newest first.
  virtual Result<DocumentPage> list_documents(std::string_view tag, int64_t limit,
                                              int64_t page) = 0;

  // Forgets the fact with this id; gives its id, or nullopt when the
  // container has no such fact. A document left without facts goes too.
  virtual Result<std::optional<std::string>> forget_by_id(std::string_view tag,
                                                          std::string_view id) = 0;
  // Forgets every fact whose content is exactly `content`; gives the id of the
  // newest one, or nullopt when none matched.
  virtual Result<std::optional<std::string>> forget_by_content(std::string_view tag,
                                                               std::string_view content) = 0;

  // Facts ranked by score, then BM25, then newest; only scores >= threshold.
  virtual Result<std::vector<SearchHit>> search(std::string_view tag, std::string_view query,
                                                int64_t limit, double threshold) = 0;
  // The newest facts first.
  virtual Result<std::vector<MemoryFact>> recent_facts(std::string_view tag, int64_t limit) = 0;
  virtual Result<int64_t> count_facts(std::string_view tag) = 0;

  virtual Result<MemoryEvent> record_event(std::string_view tag, std::string_view type,
                                           std::string_view content,
                                           const std::optional<std::string>& source,
                                           const std::optional<nlohmann::json>& metadata) = 0;
  // Records each prompt as a prompt_submitted event. Blank prompts and
  // prompts already recorded for the container (same text up to white
  // space, in this batch or before) are skipped and counted.
  virtual Result<ImportCounts> import_prompts(std::string_view tag,
                                              const std::optional<std::string>& source,
                                              const std::vector<std::string>& prompts) = 0;
  // At most `limit` events, newest first.
  virtual Result<std::vector<MemoryEvent>> events(std::string_view tag, int64_t limit) = 0;
};

// Milliseconds since the epoch, and a new id: `prefix` and a random UUID.
int64_t now_ms();
std::string new_id(std::string_view prefix);

// What each engine stores for a new document (its one fact's id in
// fact_ids) and a new event, with new ids and the current time.
MemoryDocument new_document(std::string_view tag, std::string_view content,
                            const std::optional<nlohmann::json>& metadata,
                            const std::optional<std::string>& task_type);
MemoryEvent new_event(std::string_view type, std::string_view content,
                      const std::optional<std::string>& source,
                      const std::optional<nlohmann::json>& metadata);

}  // namespace korvo::backend
