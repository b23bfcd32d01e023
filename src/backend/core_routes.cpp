// The indexing service: POST /batch-upload stores blobs, POST
// /agents/codebase-retrieval ranks the listed blobs for a question.
#include <simdjson.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/routes.h"
#include "base/json_depth.h"
#include "base/log.h"
#include "base/strings.h"

namespace korvo::backend {
namespace {

constexpr size_t kMaxBlobsPerUpload = 10000;
constexpr size_t kMaxPathBytes = 4096;
// Hits handed to the formatter; it stops when the output budget is spent.
constexpr size_t kMaxHits = 60;

std::shared_ptr<spdlog::logger> logger() { return korvo::log::logger("korvo_backend::core"); }

// A simdjson parser and its padded input buffer, reused under a lock: their
// memory stays mapped between requests instead of being faulted in again
// for every body. simdjson validates JSON and UTF-8 at several GB/s; the
// parse is short next to what the route does with the body.
class BodyParser {
 public:
  BodyParser() {
    // The parser keeps this depth bound when it grows for larger bodies.
    if (parser_.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, json_depth::kMaxDepth) !=
        simdjson::SUCCESS) {
      logger()->warn("body reader: allocating the JSON parser failed");
    }
  }

  // The root of a parsed body, valid while `lock` is held.
  struct Parsed {
    std::unique_lock<std::mutex> lock;
    simdjson::error_code error = simdjson::SUCCESS;
    simdjson::dom::element root;
  };

  Parsed parse(std::string_view text) {
    Parsed parsed;
    parsed.lock = std::unique_lock(mu_);
    if (buffer_.size() < text.size() + simdjson::SIMDJSON_PADDING) {
      buffer_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(buffer_.data(), text.data(), text.size());
    parsed.error = parser_.parse(buffer_.data(), text.size(), false).get(parsed.root);
    return parsed;
  }

 private:
  std::mutex mu_;
  simdjson::dom::parser parser_;
  std::vector<char> buffer_;
};

// The last member named `key` of `object` (a repeated key counts as its last
// occurrence, as in every other body reader), or nullopt.
std::optional<simdjson::dom::element> last_member(simdjson::dom::object object,
                                                  std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (auto [k, value] : object)
    if (k == key) found = value;
  return found;
}

// Reads blobs[] of an upload body, or writes a 400 (413 when too large)
// naming the first fault. Uploads carry most of the bytes the service
// takes in, so they are read with simdjson and their strings copied once.
std::optional<std::vector<BlobInput>> read_upload(const httplib::Request& req,
                                                  httplib::Response& res) {
  auto fail = [&](int status, std::string message) {
    send_json_error(res, status, std::move(message));
    return std::nullopt;
  };
  if (req.body.size() > kDefaultMaxBodyBytes) {
    return fail(413, "request body too large: " + std::to_string(req.body.size()) +
                         " bytes, limit " + std::to_string(kDefaultMaxBodyBytes));
  }
  if (strings::trim(req.body).empty()) {
    return fail(400, "request body is empty; expected a JSON object");
  }
  static BodyParser parser;
  auto parsed = parser.parse(req.body);
  if (parsed.error == simdjson::DEPTH_ERROR) {
    auto at = json_depth::find_overflow(req.body);
    return fail(400, "request body: " + json_depth::overflow_message() +
                         (at ? " (at byte " + std::to_string(*at) + ")" : std::string()));
  }
  if (parsed.error != simdjson::SUCCESS) {
    return fail(400, "request body is not valid JSON (or not valid UTF-8)");
  }
  simdjson::dom::object root;
  if (parsed.root.get(root) != simdjson::SUCCESS) {
    return fail(400, "request body must be a JSON object with \"blobs\"");
  }
  simdjson::dom::array items;
  auto list = last_member(root, "blobs");
  if (!list || list->get(items) != simdjson::SUCCESS) {
    return fail(400, "\"blobs\" must be an array of {\"path\", \"content\"} objects");
  }
  if (items.size() > kMaxBlobsPerUpload) {
    return fail(400, "too many blobs in one upload: " + std::to_string(items.size()) + ", limit " +
                         std::to_string(kMaxBlobsPerUpload));
  }
  std::vector<BlobInput> blobs;
  blobs.reserve(items.size());
  size_t i = 0;
  for (simdjson::dom::element item : items) {
    auto where = [&] { return "blobs[" + std::to_string(i) + "]"; };
    simdjson::dom::object fields;
    if (item.get(fields) != simdjson::SUCCESS) return fail(400, where() + " must be an object");
    std::string_view path;
    std::string_view content;
    auto path_value = last_member(fields, "path");
    if (!path_value || path_value->get(path) != simdjson::SUCCESS || path.empty()) {
      return fail(400, where() + ".path must be a non-empty string");
    }
    if (path.size() > kMaxPathBytes) {
      return fail(400,
                  where() + ".path is longer than " + std::to_string(kMaxPathBytes) + " bytes");
    }
    auto content_value = last_member(fields, "content");
    if (!content_value || content_value->get(content) != simdjson::SUCCESS) {
      return fail(400, where() + ".content must be a string");
    }
    blobs.push_back({std::string(path), std::string(content)});
    ++i;
  }
  return blobs;
}

void handle_upload(Backend& backend, const httplib::Request& req, httplib::Response& res) {
  auto blobs = read_upload(req, res);
  if (!blobs) return;
  auto names = backend.blobs.put(*blobs);
  if (!names) {
    logger()->error("batch upload failed: {}", names.error().message());
    return send_json_error(res, 500, "storing blobs failed: " + names.error().message());
  }
  logger()->debug("stored a batch of {} blobs", blobs->size());
  send_json(res, 200, {{"blob_names", *names}});
}

// What a retrieval body asks for. Names are kept as their 32 bytes only
// (names that are not 64 hex digits can match no blob and are dropped).
struct RetrievalBody {
  std::string query;
  int64_t max_output_length = 0;
  bool disabled = false;
  std::vector<BlobStore::Digest> added;
  std::vector<BlobStore::Digest> deleted;
  // Listed names that are not 64 lower-case hex digits: no blob has them.
  std::vector<std::string> malformed;
};

// The body lists every blob of the client's project (100,000 names is 6.7 MB
// of JSON); the names are kept as their 32 bytes.
class RetrievalBodyReader {
 public:
  // The body, or the 400 message naming the first fault.
  std::expected<RetrievalBody, std::string> read(std::string_view text) {
    auto parsed = parser_.parse(text);
    if (parsed.error == simdjson::DEPTH_ERROR) {
      return std::unexpected("request body: " + json_depth::overflow_message());
    }
    if (parsed.error != simdjson::SUCCESS) {
      return std::unexpected("request body is not valid JSON (or not valid UTF-8)");
    }
    simdjson::dom::object root;
    if (parsed.root.get(root) != simdjson::SUCCESS)
      return std::unexpected("request body must be a JSON object");

    RetrievalBody body;
    bool has_query = false;
    // Every member in order, so that a repeated key behaves as its last
    // occurrence and a wrong type anywhere is reported.
    for (auto [key, value] : root) {
      if (key == "information_request") {
        std::string_view q;
        if (value.get(q) != simdjson::SUCCESS)
          return std::unexpected("\"information_request\" must be a string");
        body.query.assign(q);
        has_query = true;
      } else if (key == "max_output_length") {
        if (value.is_null()) continue;
        if (value.is_int64()) {
          body.max_output_length = value.get_int64().value_unsafe();
        } else if (value.is_uint64()) {
          body.max_output_length = INT64_MAX;  // beyond int64: no limit worth keeping
        } else {
          return std::unexpected("\"max_output_length\" must be an integer");
        }
      } else if (key == "disable_codebase_retrieval") {
        if (value.is_null()) continue;
        bool b = false;
        if (value.get(b) != simdjson::SUCCESS) {
          return std::unexpected("\"disable_codebase_retrieval\" must be a boolean");
        }
        body.disabled = b;
      } else if (key == "blobs") {
        if (value.is_null()) continue;
        simdjson::dom::object blobs;
        if (value.get(blobs) != simdjson::SUCCESS)
          return std::unexpected("\"blobs\" must be an object");
        for (auto [bkey, list] : blobs) {
          if (bkey == "added_blobs") {
            if (!read_names(list, &body.added, &body.malformed)) {
              return std::unexpected("blobs.added_blobs must be an array of strings");
            }
          } else if (bkey == "deleted_blobs") {
            if (!read_names(list, &body.deleted)) {
              return std::unexpected("blobs.deleted_blobs must be an array of strings");
            }
          }
        }
      }
    }
    if (!has_query) return std::unexpected("\"information_request\" must be a string");
    return body;
  }

 private:
  // Null or an array of strings; false for anything else.
  static bool read_names(simdjson::dom::element list, std::vector<BlobStore::Digest>* out,
                         std::vector<std::string>* malformed = nullptr) {
    out->clear();  // a repeated key counts as its last occurrence
    if (malformed) malformed->clear();
    if (list.is_null()) return true;
    simdjson::dom::array names;
    if (list.get(names) != simdjson::SUCCESS) return false;
    out->reserve(names.size());
    for (simdjson::dom::element e : names) {
      std::string_view name;
      if (e.get(name) != simdjson::SUCCESS) return false;
      if (auto digest = BlobStore::parse_name(name)) {
        out->push_back(*digest);
      } else if (malformed) {
        malformed->emplace_back(name);
      }
    }
    return true;
  }

  BodyParser parser_;
};

// Names that cannot be looked up are not reported missing: the client
// would upload them again into a store that may well hold them.
void lookup_failed(httplib::Response& res, const Error& error) {
  logger()->error("retrieval failed: {}", error.message());
  send_json_error(res, 503, "retrieval failed: " + error.message());
}

void handle_retrieval(Backend& backend, const httplib::Request& req, httplib::Response& res) {
  auto start = std::chrono::steady_clock::now();
  if (strings::trim(req.body).empty()) {
    return send_json_error(res, 400, "request body is empty; expected a JSON object");
  }
  static RetrievalBodyReader reader;
  auto body = reader.read(req.body);
  if (!body) return send_json_error(res, 400, body.error());
  BlobScope scope;
  // The listed names the store does not hold, in listing order, each once:
  // a client whose store was wiped or replaced uploads them again.
  nlohmann::json missing = nlohmann::json::array();
  {
    auto found = backend.blobs.find_each(body->added);
    if (!found) return lookup_failed(res, found.error());
    const std::vector<int64_t>& ids = *found;
    std::unordered_set<std::string> reported;  // also the deleted ones: not wanted back
    for (const auto& digest : body->deleted) reported.insert(BlobStore::format_name(digest));
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] >= 0) {
        scope.add(ids[i]);
        continue;
      }
      std::string name = BlobStore::format_name(body->added[i]);
      if (reported.insert(name).second) missing.push_back(std::move(name));
    }
    for (auto& name : body->malformed)
      if (reported.insert(name).second) missing.push_back(std::move(name));
  }
  if (auto r = backend.blobs.find_all(std::span<const BlobStore::Digest>(body->deleted),
                                      [&](int64_t id) { scope.remove(id); });
      !r) {
    return lookup_failed(res, r.error());
  }
  size_t budget = body->max_output_length > 0 ? static_cast<size_t>(body->max_output_length)
                                              : kDefaultMaxOutputChars;
  std::string text;
  if (!body->disabled) {
    auto hits = backend.retrieval.search(body->query, scope, kMaxHits);
    if (!hits) {
      logger()->error("retrieval failed: {}", hits.error().message());
      return send_json_error(res, 500, "retrieval failed: " + hits.error().message());
    }
    text = format_retrieval(*hits, budget);
  }
  logger()->debug(
      "retrieval: {} names listed, {} known, {} characters out, {:.1f} ms", body->added.size(),
      scope.size(), text.size(),
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  send_json(res, 200, {{"formatted_retrieval", text}, {"missing_blobs", std::move(missing)}});
}

}  // namespace

void install_core_routes(httplib::Server& server, Backend& backend) {
  server.Post("/batch-upload", [&backend](const httplib::Request& req, httplib::Response& res) {
    handle_upload(backend, req, res);
  });
  server.Post("/agents/codebase-retrieval",
              [&backend](const httplib::Request& req, httplib::Response& res) {
                handle_retrieval(backend, req, res);
              });
}

}  // namespace korvo::backend
