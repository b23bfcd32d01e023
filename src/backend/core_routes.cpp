// The indexing service: POST /batch-upload stores blobs, POST
// /agents/codebase-retrieval ranks the listed blobs for a question.
#include <string>
#include <vector>

#include "backend/routes.h"
#include "base/log.h"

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

// A list of names from blobs.<key>, or a 400. A missing list is empty.
std::optional<std::vector<std::string>> parse_names(nlohmann::json& blobs, const char* key,
                                                    httplib::Response& res) {
  std::vector<std::string> names;
  auto it = blobs.find(key);
  if (it == blobs.end() || it->is_null()) return names;
  if (!it->is_array()) {
    send_json_error(res, 400, std::string("blobs.") + key + " must be an array of strings");
    return std::nullopt;
  }
  names.reserve(it->size());
  for (auto& v : *it) {
    if (!v.is_string()) {
      send_json_error(res, 400, std::string("blobs.") + key + " must be an array of strings");
      return std::nullopt;
    }
    names.push_back(std::move(v.get_ref<std::string&>()));
  }
  return names;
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

void handle_retrieval(Backend& backend, const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res, kMaxRequestBytes);
  if (!body) return;
  if (!body->is_object()) {
    return send_json_error(res, 400, "request body must be a JSON object");
  }
  auto query = body->find("information_request");
  if (query == body->end() || !query->is_string()) {
    return send_json_error(res, 400, "\"information_request\" must be a string");
  }
  size_t budget = kDefaultMaxOutputChars;
  if (auto it = body->find("max_output_length"); it != body->end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return send_json_error(res, 400, "\"max_output_length\" must be an integer");
    }
    if (it->get<int64_t>() > 0) budget = static_cast<size_t>(it->get<int64_t>());
  }
  bool disabled = false;
  if (auto it = body->find("disable_codebase_retrieval"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return send_json_error(res, 400, "\"disable_codebase_retrieval\" must be a boolean");
    }
    disabled = it->get<bool>();
  }
  std::vector<std::string> added, deleted;
  if (auto it = body->find("blobs"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return send_json_error(res, 400, "\"blobs\" must be an object");
    auto a = parse_names(*it, "added_blobs", res);
    if (!a) return;
    auto d = parse_names(*it, "deleted_blobs", res);
    if (!d) return;
    added = std::move(*a);
    deleted = std::move(*d);
  }
  std::string text;
  if (!disabled) {
    auto hits = backend.retrieval.search(query->get_ref<const std::string&>(), added, kMaxHits,
                                         deleted);
    if (!hits) {
      logger()->error("retrieval failed: {}", hits.error().message());
      return send_json_error(res, 500, "retrieval failed: " + hits.error().message());
    }
    text = format_retrieval(*hits, budget);
  }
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
