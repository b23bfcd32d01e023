// The indexing service: POST /batch-upload stores blobs, POST
// /agents/codebase-retrieval ranks the listed blobs for a question.
#include <chrono>
#include <string>
#include <vector>

#include "backend/routes.h"
#include "base/log.h"
#include "base/strings.h"

namespace korvo::backend {
namespace {

constexpr size_t kMaxBlobsPerUpload = 10000;
constexpr size_t kMaxPathBytes = 4096;
// Hits handed to the formatter; it stops when the output budget is spent.
constexpr size_t kMaxHits = 60;

std::shared_ptr<spdlog::logger> logger() { return korvo::log::logger("korvo_backend::core"); }

// Reads blobs[] of an upload body, or writes a 400 naming the first fault.
std::optional<std::vector<BlobInput>> parse_upload(const nlohmann::json& body,
                                                   httplib::Response& res) {
  if (!body.is_object()) {
    send_json_error(res, 400, "request body must be a JSON object with \"blobs\"");
    return std::nullopt;
  }
  auto it = body.find("blobs");
  if (it == body.end() || !it->is_array()) {
    send_json_error(res, 400, "\"blobs\" must be an array of {\"path\", \"content\"} objects");
    return std::nullopt;
  }
  if (it->size() > kMaxBlobsPerUpload) {
    send_json_error(res, 400,
                    "too many blobs in one upload: " + std::to_string(it->size()) + ", limit " +
                        std::to_string(kMaxBlobsPerUpload));
    return std::nullopt;
  }
  std::vector<BlobInput> blobs;
  blobs.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const auto& item = (*it)[i];
    std::string where = "blobs[" + std::to_string(i) + "]";
    if (!item.is_object()) {
      send_json_error(res, 400, where + " must be an object");
      return std::nullopt;
    }
    auto path = item.find("path");
    auto content = item.find("content");
    if (path == item.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
      send_json_error(res, 400, where + ".path must be a non-empty string");
      return std::nullopt;
    }
    if (path->get_ref<const std::string&>().size() > kMaxPathBytes) {
      send_json_error(res, 400, where + ".path is longer than " + std::to_string(kMaxPathBytes) +
                                    " bytes");
      return std::nullopt;
    }
    if (content == item.end() || !content->is_string()) {
      send_json_error(res, 400, where + ".content must be a string");
      return std::nullopt;
    }
    blobs.push_back({path->get<std::string>(), content->get<std::string>()});
  }
  return blobs;
}

void handle_upload(Backend& backend, const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  auto blobs = parse_upload(*body, res);
  if (!blobs) return;
  auto names = backend.blobs.put(*blobs);
  if (!names) {
    logger()->error("batch upload failed: {}", names.error().message());
    return send_json_error(res, 500, "storing blobs failed: " + names.error().message());
  }
  logger()->debug("stored a batch of {} blobs", blobs->size());
  send_json(res, 200, {{"blob_names", *names}});
}

// Reads a retrieval body in one pass without building a JSON tree, so that
// 100,000 listed names cost no allocation each: every name of
// blobs.added_blobs is kept as its 32 bytes only. Checks the types of the
// members it uses and skips all others (dialog, checkpoint_id, ...).
class RetrievalBodyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  RetrievalBodyReader() = default;

  std::optional<std::string> query;
  int64_t max_output_length = 0;
  bool disabled = false;
  // Well-formed names, resolved after parsing under one lock.
  std::vector<BlobStore::Digest> added;
  std::vector<BlobStore::Digest> deleted;
  std::string error;       // a shape error found by this reader
  bool syntax_error = false;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool v) override {
    if (slot() == Slot::Disable) disabled = v;
    return value(Kind::Bool);
  }
  bool number_integer(number_integer_t v) override {
    if (slot() == Slot::MaxOutput) max_output_length = v;
    return value(Kind::Integer);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (slot() == Slot::MaxOutput) {
      max_output_length = v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    return value(Kind::Integer);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Float); }
  bool string(string_t& v) override {
    Slot s = slot();
    if (!value(Kind::String)) return false;
    if (s == Slot::Query) {
      query = std::move(v);
    } else if (s == Slot::AddedName || s == Slot::DeletedName) {
      if (auto digest = BlobStore::parse_name(v)) {
        (s == Slot::AddedName ? added : deleted).push_back(*digest);
      }
    }
    return true;
  }
  bool binary(binary_t&) override { return value(Kind::Other); }
  bool start_object(std::size_t) override {
    Slot s = slot();
    if (!value(Kind::Object)) return false;
    frames_.push_back({s == Slot::Root ? Frame::Root : s == Slot::Blobs ? Frame::Blobs : Frame::Ignore,
                       true, {}});
    return true;
  }
  bool key(string_t& k) override {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Slot s = slot();
    if (!value(Kind::Array)) return false;
    frames_.push_back({s == Slot::Added ? Frame::Added : s == Slot::Deleted ? Frame::Deleted
                                                                             : Frame::Ignore,
                       false, {}});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    syntax_error = true;
    return false;
  }

 private:
  enum class Kind { Null, Bool, Integer, Float, String, Object, Array, Other };
  enum class Slot { Root, Query, Blobs, MaxOutput, Disable, Added, Deleted, AddedName,
                    DeletedName, Ignored };
  struct Frame {
    enum Role { Root, Blobs, Added, Deleted, Ignore } role;
    bool is_object;
    std::string key;
  };

  // Where the next value goes.
  Slot slot() const {
    if (frames_.empty()) return Slot::Root;
    const Frame& f = frames_.back();
    switch (f.role) {
      case Frame::Root:
        if (f.key == "information_request") return Slot::Query;
        if (f.key == "blobs") return Slot::Blobs;
        if (f.key == "max_output_length") return Slot::MaxOutput;
        if (f.key == "disable_codebase_retrieval") return Slot::Disable;
        return Slot::Ignored;
      case Frame::Blobs:
        if (f.key == "added_blobs") return Slot::Added;
        if (f.key == "deleted_blobs") return Slot::Deleted;
        return Slot::Ignored;
      case Frame::Added: return Slot::AddedName;
      case Frame::Deleted: return Slot::DeletedName;
      case Frame::Ignore: return Slot::Ignored;
    }
    return Slot::Ignored;
  }

  // Checks that a value of `kind` may stand where it stands.
  bool value(Kind kind) {
    auto refuse = [&](const char* message) {
      error = message;
      return false;
    };
    switch (slot()) {
      case Slot::Root:
        return kind == Kind::Object || refuse("request body must be a JSON object");
      case Slot::Query:
        return kind == Kind::String || refuse("\"information_request\" must be a string");
      case Slot::Blobs:
        return kind == Kind::Object || kind == Kind::Null || refuse("\"blobs\" must be an object");
      case Slot::MaxOutput:
        return kind == Kind::Integer || kind == Kind::Null ||
               refuse("\"max_output_length\" must be an integer");
      case Slot::Disable:
        return kind == Kind::Bool || kind == Kind::Null ||
               refuse("\"disable_codebase_retrieval\" must be a boolean");
      case Slot::Added:
      case Slot::AddedName:
        return kind == (slot() == Slot::Added ? Kind::Array : Kind::String) ||
               (slot() == Slot::Added && kind == Kind::Null) ||
               refuse("blobs.added_blobs must be an array of strings");
      case Slot::Deleted:
      case Slot::DeletedName:
        return kind == (slot() == Slot::Deleted ? Kind::Array : Kind::String) ||
               (slot() == Slot::Deleted && kind == Kind::Null) ||
               refuse("blobs.deleted_blobs must be an array of strings");
      case Slot::Ignored:
        return true;
    }
    return true;
  }

  std::vector<Frame> frames_;
};

void handle_retrieval(Backend& backend, const httplib::Request& req, httplib::Response& res) {
  auto start = std::chrono::steady_clock::now();
  if (strings::trim(req.body).empty()) {
    return send_json_error(res, 400, "request body is empty; expected a JSON object");
  }
  RetrievalBodyReader body;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(req.body, &body);
  } catch (const nlohmann::json::exception&) {
    body.syntax_error = true;
  }
  if (!parsed) {
    if (!body.error.empty() && !body.syntax_error) return send_json_error(res, 400, body.error);
    return send_json_error(res, 400, "request body is not valid JSON (or not valid UTF-8)");
  }
  if (!body.query) return send_json_error(res, 400, "\"information_request\" must be a string");
  BlobScope scope;
  backend.blobs.find_all(std::span<const BlobStore::Digest>(body.added),
                         [&](int64_t id) { scope.add(id); });
  backend.blobs.find_all(std::span<const BlobStore::Digest>(body.deleted),
                         [&](int64_t id) { scope.remove(id); });
  size_t budget = body.max_output_length > 0 ? static_cast<size_t>(body.max_output_length)
                                             : kDefaultMaxOutputChars;
  std::string text;
  if (!body.disabled) {
    auto hits = backend.retrieval.search(*body.query, scope, kMaxHits);
    if (!hits) {
      logger()->error("retrieval failed: {}", hits.error().message());
      return send_json_error(res, 500, "retrieval failed: " + hits.error().message());
    }
    text = format_retrieval(*hits, budget);
  }
  logger()->debug("retrieval: {} names listed, {} known, {} characters out, {:.1f} ms",
                  body.added.size(), scope.size(), text.size(),
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                            start).count());
  send_json(res, 200, {{"formatted_retrieval", text}});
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
