// The memory and Taste service: memory documents and their facts, search,
// the learned profile, behaviour events, batch prompt import and the Taste
// profile export, stored by MemoryStore and kept apart per container tag.
//
//   POST   /v3/documents       {content, containerTag?, metadata?, taskType?}
//                              -> {"id", "status": "done", "containerTag", "memoryIds"}
//   POST   /v3/documents/list  {containerTag?, limit? (20), page? (1), includeContent? (true)}
//                              -> {"memories": [...], "pagination": {...}}
//   DELETE /v4/memories        {id? | content?, containerTag?} -> {"id", "forgotten": true}
//   POST   /v4/search          {q, containerTag?, limit? (10), threshold? (0.5), searchMode?}
//                              -> {"results": [{"id", "memory", "score", ...}], "total"}
//   POST   /v4/profile         {containerTag?, q?, threshold?}
//                              -> {"profile": {"static", "dynamic"}, "searchResults"?}
//   POST   /v4/events          {type, content, containerTag?, source?, metadata?}
//                              -> {"id", "status": "recorded"}
//   POST   /v4/learning/batch  {prompts, containerTag?, source?}
//                              -> {"importedEvents", "skippedEvents", "status": "completed"}
//   GET    /v4/taste/profile?containerTag=..&format=markdown|json -> the profile as text
//
// A missing or null containerTag means "default"; any other text, the empty
// one included, names its own container. A search score is the share of the
// query's terms that a memory holds; threshold keeps scores at or above it.
// searchMode is accepted for compatibility and does not change the search.
// Bad bodies answer 400 naming the first fault; an unknown fact 404.
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "backend/memory_store.h"
#include "backend/routes.h"
#include "backend/taste_profile.h"
#include "base/log.h"
#include "base/utf8.h"

namespace korvo::backend {
namespace {

using nlohmann::json;

// Size bounds in bytes: 1u << 20 is 1048576 for a content text, 64u << 10 is 65536 for a metadata
// value's compact JSON, 1024 for tags, ids, sources, task types and searchMode, and 256u << 10 is
// 262144 for each batch prompt.
constexpr size_t kMaxContentBytes = 1u << 20;
constexpr size_t kMaxMetadataBytes = 64u << 10;
constexpr size_t kMaxTagBytes = 1024;
constexpr size_t kMaxBatchPrompts = 100000;
constexpr size_t kMaxPromptBytes = 256u << 10;
// List pages default to 20 documents and take at most 1000; searches default to 10 hits and take
// at most 100.
constexpr uint64_t kDefaultListLimit = 20;
constexpr uint64_t kMaxListLimit = 1000;
constexpr uint64_t kDefaultSearchLimit = 10;
constexpr uint64_t kMaxSearchLimit = 100;
constexpr double kDefaultThreshold = 0.5;
// profile() reports up to 50 facts as static and 10 learned preferences as dynamic; both profile()
// and the taste export learn from at most 10000 events.
constexpr int64_t kProfileFacts = 50;
constexpr size_t kProfilePreferences = 10;
constexpr int64_t kMaxProfileEvents = 10000;

std::shared_ptr<spdlog::logger> logger() { return korvo::log::logger("korvo_backend::memory"); }

// Every store failure takes this path: it is logged, then answered 500 with the store's message.
void storage_error(httplib::Response& res, const Error& error) {
  logger()->error("memory storage: {}", error.message());
  send_json_error(res, 500, "memory storage: " + error.message());
}

// Blank means nothing is left once normalize_space has run, so a text of only spaces and newlines
// counts as missing.
bool is_blank_text(std::string_view s) { return normalize_space(s).empty(); }

// Texts are stored as text, which holds no NUL character in every engine.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
// Appended after a member name, e.g. "content must not contain NUL characters".
constexpr const char* kNoNul = " must not contain NUL characters";

// A text as a JSON string literal, for messages.
std::string json_text(std::string_view s) {
  // The replace handler substitutes invalid UTF-8 instead of throwing while an error message is
  // built; the text ab comes out as "ab" with its quotes.
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads the members of one request body; the first fault is answered with
// 400 and makes every later read a no-op, so handlers check ok() once.
class BodyReader {
 public:
  // A body that is not an object is refused here, so every member read that follows returns
  // nullopt and the handler needs only its ok() check.
  BodyReader(const json& body, httplib::Response& res) : body_(body), res_(res) {
    if (!body.is_object()) reject("request body must be a JSON object");
  }
  bool ok() const { return ok_; }

  // Only the first call writes the response; later ones return at once, so the 400 names the first
  // fault in read order.
  void reject(const std::string& message) {
    if (!ok_) return;
    ok_ = false;
    send_json_error(res_, 400, message);
  }

  // Absent or null: nullopt.
  std::optional<std::string> text(const char* key, size_t max_bytes = kMaxContentBytes) {
    // Checks run in the order type, size, NUL, and the first to fail is the one reported.
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      reject(std::string(key) + " must be a string or null, not " + v->type_name());
      return std::nullopt;
    }
    const auto& s = v->get_ref<const std::string&>();
    // The bound counts bytes of the UTF-8 text, not characters.
    if (s.size() > max_bytes) {
      reject(std::string(key) + " is longer than " + std::to_string(max_bytes) + " bytes");
      return std::nullopt;
    }
    if (has_nul(s)) {
      reject(std::string(key) + kNoNul);
      return std::nullopt;
    }
    return s;
  }

  std::string required_text(const char* key) {
    auto s = text(key);
    // Checked only while no earlier fault stands, and blank text counts as missing; on any fault
    // the caller gets "" and must not use it before checking ok().
    if (ok_ && (!s || is_blank_text(*s))) reject(std::string(key) + " is required");
    return s.value_or("");
  }

  // A missing or null tag becomes "default", while "" is kept as a container of its own; a tag
  // over 1024 bytes is refused.
  std::string container_tag() { return text("containerTag", kMaxTagBytes).value_or("default"); }

  std::optional<uint64_t> count(const char* key, uint64_t min, uint64_t max) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    // Only non-negative JSON integers pass: 3 passes, while -1, 2.5 and 3.0 are refused, as is 0
    // when min is 1.
    if (!v->is_number_unsigned() || v->get<uint64_t>() < min || v->get<uint64_t>() > max) {
      reject(std::string(key) + " must be a whole number from " + std::to_string(min) + " to " +
             std::to_string(max));
      return std::nullopt;
    }
    return v->get<uint64_t>();
  }

  std::optional<double> number(const char* key) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    // Integers and floats both pass; a value that is not finite is refused like a non-number.
    if (!v->is_number() || !std::isfinite(v->get<double>())) {
      reject(std::string(key) + " must be a number or null, not " + v->type_name());
      return std::nullopt;
    }
    return v->get<double>();
  }

  std::optional<bool> boolean(const char* key) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) {
      reject(std::string(key) + " must be true, false or null, not " + v->type_name());
      return std::nullopt;
    }
    return v->get<bool>();
  }

  // Any JSON value; null counts as absent.
  std::optional<json> any(const char* key) {
    const json* v = find(key);
    if (!v) return std::nullopt;
    // The size is that of the value's compact JSON text, so metadata whose dump exceeds 65536
    // bytes is refused whatever its shape.
    if (v->dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxMetadataBytes) {
      reject(std::string(key) + " is larger than " + std::to_string(kMaxMetadataBytes) + " bytes");
      return std::nullopt;
    }
    return *v;
  }

 private:
  const json* find(const char* key) const {
    // After a fault every lookup reports absent, which is what makes later reads no-ops; a JSON
    // null is treated as absent too.
    if (!ok_) return nullptr;
    auto it = body_.find(key);
    if (it == body_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // References only: the reader must not outlive the parsed body or the response it writes to.
  const json& body_;
  httplib::Response& res_;
  bool ok_ = true;
};

// A fact without metadata gets "metadata": null rather than no member.
json fact_json(const MemoryFact& f) {
  return json{{"id", f.id},
              {"memory", f.content},
              {"documentId", f.document_id},
              {"createdAt", iso_time(f.created_at)},
              {"metadata", f.metadata ? *f.metadata : json(nullptr)}};
}

json search_json(const std::vector<SearchHit>& hits) {
  json results = json::array();
  for (const auto& h : hits) {
    json r = fact_json(h.fact);
    // Scores are rounded to three decimals: 0.66666 becomes 0.667.
    r["score"] = std::round(h.score * 1000) / 1000;
    results.push_back(std::move(r));
  }
  json out{{"results", std::move(results)}};
  // total is the number of results in this answer, not a separate count of every stored match.
  out["total"] = out["results"].size();
  return out;
}

void save_document(MemoryStore& store, const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  BodyReader r(*body, res);
  // Members are read in this order, so a body missing content and carrying a bad containerTag is
  // answered with the content fault.
  std::string content = r.required_text("content");
  std::string tag = r.container_tag();
  auto metadata = r.any("metadata");
  auto task_type = r.text("taskType", kMaxTagBytes);
  if (!r.ok()) return;
  auto doc = store.save_document(tag, content, metadata, task_type);
  if (!doc) return storage_error(res, doc.error());
  send_json(res, 200,
            json{{"id", doc->id},
                 {"status", "done"},
                 {"containerTag", doc->container_tag},
                 {"memoryIds", doc->fact_ids}});
}

void list_documents(MemoryStore& store, const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  BodyReader r(*body, res);
  std::string tag = r.container_tag();
  // limit runs from 1 to 1000 and page from 1 to 2^40, which also keeps both within int64_t for
  // the store call below.
  uint64_t limit = r.count("limit", 1, kMaxListLimit).value_or(kDefaultListLimit);
  // Bounded so that (page - 1) * limit stays far inside 64 bits.
  uint64_t page = r.count("page", 1, uint64_t{1} << 40).value_or(1);
  bool include_content = r.boolean("includeContent").value_or(true);
  if (!r.ok()) return;
  auto listed = store.list_documents(tag, static_cast<int64_t>(limit), static_cast<int64_t>(page));
  if (!listed) return storage_error(res, listed.error());
  json memories = json::array();
  for (const auto& d : listed->documents) {
    json m{{"id", d.id},
           {"containerTag", d.container_tag},
           {"status", "done"},
           {"createdAt", iso_time(d.created_at)},
           {"metadata", d.metadata ? *d.metadata : json(nullptr)},
           {"taskType", d.task_type ? json(*d.task_type) : json(nullptr)},
           {"memoryIds", d.fact_ids}};
    // With includeContent false only the content member is left out; ids, metadata and task type
    // are still listed.
    if (include_content) m["content"] = d.content;
    memories.push_back(std::move(m));
  }
  // Ceiling division: 45 documents at limit 20 give 3 pages, 40 give 2, and none give 0; limit is
  // at least 1 here, so there is no division by zero.
  int64_t pages = (listed->total + static_cast<int64_t>(limit) - 1) / static_cast<int64_t>(limit);
  send_json(res, 200,
            json{{"memories", std::move(memories)},
                 {"pagination",
                  {{"currentPage", page},
                   {"limit", limit},
                   {"totalItems", listed->total},
                   {"totalPages", pages}}}});
}

void forget_memory(MemoryStore& store, const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  BodyReader r(*body, res);
  auto id = r.text("id", kMaxTagBytes);
  auto content = r.text("content");
  std::string tag = r.container_tag();
  if (!r.ok()) return;
  // Blank values count as absent, so {"id": " ", "content": "x"} forgets by content.
  if (id && is_blank_text(*id)) id.reset();
  if (content && is_blank_text(*content)) content.reset();
  if (!id && !content) return send_json_error(res, 400, "id or content is required");
  // An id wins when both are given. The store gives nothing when no fact matched, and otherwise
  // the forgotten fact's id, which the answer echoes.
  auto forgotten = id ? store.forget_by_id(tag, *id) : store.forget_by_content(tag, *content);
  if (!forgotten) return storage_error(res, forgotten.error());
  if (!*forgotten) {
    std::string message =
        id ? "no memory fact with id " + json_text(*id) + " in container " + json_text(tag)
           : "no memory fact with exactly this content in container " + json_text(tag);
    // An id starting with doc_ gets a hint in the 404 that a fact id was wanted.
    if (id && id->starts_with("doc_"))
      message += " (that is a document id; use a fact id from search results)";
    return send_json_error(res, 404, message);
  }
  send_json(res, 200, json{{"id", **forgotten}, {"forgotten", true}});
}

void search(MemoryStore& store, const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  BodyReader r(*body, res);
  std::string q = r.required_text("q");
  std::string tag = r.container_tag();
  uint64_t limit = r.count("limit", 1, kMaxSearchLimit).value_or(kDefaultSearchLimit);
  double threshold = r.number("threshold").value_or(kDefaultThreshold);
  // searchMode is read only so that a non-string or over-long value is still refused with 400; its
  // value is then dropped.
  r.text("searchMode", kMaxTagBytes);
  if (!r.ok()) return;
  auto hits = store.search(tag, q, static_cast<int64_t>(limit), threshold);
  if (!hits) return storage_error(res, hits.error());
  send_json(res, 200, search_json(*hits));
}

void profile(MemoryStore& store, const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  BodyReader r(*body, res);
  std::string tag = r.container_tag();
  auto q = r.text("q");
  double threshold = r.number("threshold").value_or(kDefaultThreshold);
  if (!r.ok()) return;
  // Each of the three store reads answers 500 and stops on failure; the dynamic list takes the
  // first 10 preferences in the order learn_taste gives them.
  auto facts = store.recent_facts(tag, kProfileFacts);
  if (!facts) return storage_error(res, facts.error());
  auto events = store.events(tag, kMaxProfileEvents);
  if (!events) return storage_error(res, events.error());
  auto count = store.count_facts(tag);
  if (!count) return storage_error(res, count.error());
  TasteProfile taste = learn_taste(tag, *events);
  json durable = json::array();
  for (const auto& f : *facts) durable.push_back(f.content);
  json recent = json::array();
  for (size_t i = 0; i < taste.preferences.size() && i < kProfilePreferences; ++i)
    recent.push_back(taste.preferences[i].text);
  json out{{"containerTag", tag},
           {"memoryCount", *count},
           {"eventCount", taste.event_count},
           {"profile", {{"static", std::move(durable)}, {"dynamic", std::move(recent)}}}};
  // A missing or blank q leaves searchResults out rather than failing; the search uses the default
  // limit of 10 with the request's threshold.
  if (q && !is_blank_text(*q)) {
    auto hits = store.search(tag, *q, kDefaultSearchLimit, threshold);
    if (!hits) return storage_error(res, hits.error());
    out["searchResults"] = search_json(*hits);
  }
  send_json(res, 200, out);
}

void record_event(MemoryStore& store, const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  BodyReader r(*body, res);
  std::string type = r.required_text("type");
  // The type is checked right after it is read, so an unknown type is reported before any fault in
  // content.
  if (r.ok() && !is_event_type(type))
    r.reject("unknown event type " + json_text(type) + ": use one of " + kEventTypes);
  std::string content = r.required_text("content");
  std::string tag = r.container_tag();
  auto source = r.text("source", kMaxTagBytes);
  auto metadata = r.any("metadata");
  if (!r.ok()) return;
  auto event = store.record_event(tag, type, content, source, metadata);
  if (!event) return storage_error(res, event.error());
  send_json(res, 200, json{{"id", event->id}, {"status", "recorded"}});
}

void learn_batch(MemoryStore& store, const httplib::Request& req, httplib::Response& res) {
  // This route reads its body with kMaxRequestBytes as the size bound.
  auto body = read_json_body(req, res, kMaxRequestBytes);
  if (!body) return;
  BodyReader r(*body, res);
  std::string tag = r.container_tag();
  auto source = r.text("source", kMaxTagBytes);
  if (!r.ok()) return;
  // prompts is checked by hand rather than by BodyReader so that each fault names its element,
  // e.g. "prompts[3] must be a string, not number"; the body is known to be an object because
  // r.ok() held.
  auto list = body->find("prompts");
  if (list == body->end() || list->is_null())
    return send_json_error(res, 400, "prompts is required");
  if (!list->is_array())
    return send_json_error(
        res, 400, std::string("prompts must be a list of strings, not ") + list->type_name());
  // The count is checked first, so a list of more than 100000 items is refused without looking at
  // its elements.
  if (list->size() > kMaxBatchPrompts)
    return send_json_error(res, 400,
                           "too many prompts in one batch: " + std::to_string(list->size()) +
                               ", at most " + std::to_string(kMaxBatchPrompts));
  std::vector<std::string> prompts;
  prompts.reserve(list->size());
  // Any bad element refuses the whole batch before import_prompts runs, so nothing from it is
  // stored.
  for (size_t i = 0; i < list->size(); ++i) {
    const json& p = (*list)[i];
    std::string where = "prompts[" + std::to_string(i) + "]";
    if (!p.is_string())
      return send_json_error(res, 400, where + " must be a string, not " + p.type_name());
    if (p.get_ref<const std::string&>().size() > kMaxPromptBytes)
      return send_json_error(
          res, 400, where + " is longer than " + std::to_string(kMaxPromptBytes) + " bytes");
    if (has_nul(p.get_ref<const std::string&>())) return send_json_error(res, 400, where + kNoNul);
    prompts.push_back(p.get<std::string>());
  }
  // The store returns how many prompts it imported and how many it skipped; which ones it skips is
  // decided by the store.
  auto counts = store.import_prompts(tag, source, prompts);
  if (!counts) return storage_error(res, counts.error());
  logger()->info("batch import into {}: {} imported, {} skipped", json_text(tag), counts->imported,
                 counts->skipped);
  send_json(res, 200,
            json{{"importedEvents", counts->imported},
                 {"skippedEvents", counts->skipped},
                 {"status", "completed"}});
}

void taste_export(MemoryStore& store, const httplib::Request& req, httplib::Response& res) {
  // The server decodes the query as form data ("+" is a space).
  std::string tag = req.has_param("containerTag") ? req.get_param_value("containerTag") : "default";
  std::string format = req.has_param("format") ? req.get_param_value("format") : "markdown";
  // The query value was never parsed as JSON, so the body readers' rules are applied by hand: at
  // most 1024 bytes, valid UTF-8, no NUL. An empty containerTag= names the "" container.
  if (tag.size() > kMaxTagBytes)
    return send_json_error(
        res, 400, "containerTag is longer than " + std::to_string(kMaxTagBytes) + " bytes");
  if (!utf8::is_valid(tag) || has_nul(tag))
    return send_json_error(res, 400, "containerTag must be UTF-8 text without NUL characters");
  // Only the two formats are served; anything else, an empty format= included, is refused with
  // 400.
  if (format != "markdown" && format != "json")
    return send_json_error(res, 400, "format must be markdown or json, not " + json_text(format));
  auto events = store.events(tag, kMaxProfileEvents);
  if (!events) return storage_error(res, events.error());
  TasteProfile taste = learn_taste(tag, *events);
  if (format == "json") {
    res.status = 200;
    // JSON output is indented by 2 spaces, with invalid UTF-8 replaced instead of throwing.
    res.set_content(to_json(taste).dump(2, ' ', false, json::error_handler_t::replace),
                    kJsonContentType);
    return;
  }
  res.status = 200;
  res.set_content(to_markdown(taste), "text/markdown; charset=utf-8");
}

}  // namespace

void install_memory_routes(httplib::Server& server, Backend& backend) {
  // The server's engine may hold the store; otherwise it lives in `db`.
  auto opened =
      backend.memories ? Result<std::unique_ptr<MemoryStore>>() : MemoryStore::open(backend.db);
  // When the store cannot be opened the routes are still registered, each answering 503 with the
  // open error so callers see why rather than a 404; this list must stay the same as the one
  // below.
  if (!opened) {
    // Without its tables the service cannot work; every endpoint says why.
    std::string message = "memory service unavailable: " + opened.error().message();
    logger()->error("{}", message);
    auto unavailable = [message](const httplib::Request&, httplib::Response& res) {
      send_json_error(res, 503, message);
    };
    server.Post("/v3/documents", unavailable);
    server.Post("/v3/documents/list", unavailable);
    server.Delete("/v4/memories", unavailable);
    server.Post("/v4/profile", unavailable);
    server.Post("/v4/search", unavailable);
    server.Post("/v4/events", unavailable);
    server.Post("/v4/learning/batch", unavailable);
    server.Get("/v4/taste/profile", unavailable);
    return;
  }
  // The store lives as long as the handlers that share it.
  std::shared_ptr<MemoryStore> store =
      backend.memories
          ? std::shared_ptr<MemoryStore>(std::shared_ptr<MemoryStore>(), backend.memories)
          : std::shared_ptr<MemoryStore>(std::move(*opened));
  // store either owns the store opened above or, through the aliasing constructor with an empty
  // owner, points at backend.memories without owning it, so that one is never deleted here and
  // must outlive the server. route turns a plain handler into one holding a copy of store, which
  // keeps it alive as long as any route.
  auto route = [store](void (*fn)(MemoryStore&, const httplib::Request&, httplib::Response&)) {
    return
        [store, fn](const httplib::Request& req, httplib::Response& res) { fn(*store, req, res); };
  };
  server.Post("/v3/documents", route(save_document));
  server.Post("/v3/documents/list", route(list_documents));
  server.Delete("/v4/memories", route(forget_memory));
  server.Post("/v4/profile", route(profile));
  server.Post("/v4/search", route(search));
  server.Post("/v4/events", route(record_event));
  server.Post("/v4/learning/batch", route(learn_batch));
  server.Get("/v4/taste/profile", route(taste_export));
}

}  // namespace korvo::backend
