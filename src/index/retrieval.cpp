/*
 * Prepares a project's index and runs one code-retrieval request for IndexManager::search_context.
 * ensure_indexed runs the index run and reads the blob names back from the saved index.
 * retrieval_body turns those names and the query into the request JSON, and
 * decode_retrieval_answer reads the formatted_retrieval text out of a 2xx answer. search_context
 * calls these in that order and sends the request once through the manager's client. It writes the
 * request to the request log when that is on, then maps transport, status and decoding failures to
 * error messages.
 */
#include "index/retrieval.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/json_depth.h"
#include "base/log.h"
#include "http/indexing.h"
#include "http/request_log.h"
#include "index/manager.h"

namespace korvo::index {
namespace {

std::shared_ptr<spdlog::logger> lg() { return log::logger("korvod::index::manager"); }

std::chrono::milliseconds seconds_to_ms(uint64_t secs) {
  // This is the largest second count whose millisecond value still fits the duration's rep. Larger
  // inputs are clamped to it so the multiplication by 1000 cannot overflow.
  constexpr uint64_t kMaxSecs =
      static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max()) / 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(secs, kMaxSecs)) * 1000);
}

}  // namespace

Result<std::vector<std::string>> ensure_indexed(const IndexManager& manager, const RunControl& control) {
  IndexResult result = manager.index_project(control);
  // A partial run still goes on to the search with whatever the saved index holds; only an error
  // status stops here.
  if (result.status == kStatusPartial) {
    lg()->warn("Indexing completed with some failures: {}", result.message);
  } else if (result.status == kStatusError) {
    return fail("Failed to index project: " + result.message);
  }
  // The names come from the index as it was saved after the run, not from the run's own result.
  std::vector<std::string> names = get_all_blob_hashes(manager.load_index());
  if (names.empty()) return fail("No blobs found after indexing");
  return names;
}

std::string retrieval_body(std::string_view query, const std::vector<std::string>& blob_names) {
  nlohmann::ordered_json blobs = nlohmann::ordered_json::object();
  blobs["checkpoint_id"] = nullptr;
  blobs["added_blobs"] = blob_names;
  blobs["deleted_blobs"] = nlohmann::ordered_json::array();
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["information_request"] = std::string(query);
  body["blobs"] = std::move(blobs);
  body["dialog"] = nlohmann::ordered_json::array();
  body["max_output_length"] = 0;
  body["disable_codebase_retrieval"] = false;
  body["enable_commit_retrieval"] = false;
  // ordered_json keeps keys in insertion order, and -1 gives compact output. The replace handler
  // writes invalid UTF-8 in the query as U+FFFD instead of throwing, so any query string yields a
  // body.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::optional<std::string>> decode_retrieval_answer(std::string_view body) {
  nlohmann::json json;
  try {
    json = json_depth::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("invalid retrieval answer: ") + e.what());
  }
  if (!json.is_object()) {
    return fail(std::string("invalid retrieval answer: expected a JSON object, got ") +
                json.type_name());
  }
  auto it = json.find("formatted_retrieval");
  // An absent or null member is a valid answer with no context, not an error.
  if (it == json.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return fail(std::string("invalid retrieval answer: formatted_retrieval is ") +
                it->type_name() + ", expected a string");
  }
  std::string text = it->get<std::string>();
  // Empty text is treated like no text, so the caller returns kNoContextText.
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

Result<std::string> IndexManager::search_context(std::string_view query, const RunControl& control) const {
  auto logger = lg();
  logger->info("Starting search: {}", query);
  auto names = ensure_indexed(*this, control);
  if (!names) return fail(names.error());
  logger->info("Searching {} chunks...", names->size());

  http::Request request;
  request.method = "POST";
  request.url = join_url(config().base_url, "/agents/codebase-retrieval");
  request.headers =
      http::indexing_headers(config().token, http::generate_request_id(),
                             http::get_session_id(http::SessionKind::IndexManager));
  request.body = retrieval_body(query, *names);
  // The body already holds every name, so the list's memory is given back before the request,
  // which may take a long time.
  names->clear();
  names->shrink_to_fit();
  request.timeout = seconds_to_ms(config().retrieval_timeout);

  http::Response response = client().send(request);
  // Logging comes before the error checks so failed requests are recorded too. A response that
  // never arrived is logged with its transport error in place of a response.
  if (http::request_log::is_enabled()) {
    std::optional<http::request_log::LoggedResponse> logged;
    std::optional<std::string> error;
    if (response.arrived()) {
      logged = http::request_log::from_response(response, /*with_body=*/true);
    } else {
      error = response.transport_error;
    }
    http::request_log::log_request(std::filesystem::path(project_root()),
                                   http::request_log::from_request(request), logged,
                                   response.elapsed, error);
  }

  // A response that did not arrive has no usable status, so this is checked before success().
  if (!response.arrived()) return fail("Search request failed: " + response.transport_error);
  if (!response.success()) {
    return fail("Search failed: " + http::status_text(response.status) + " - " + response.body);
  }
  auto text = decode_retrieval_answer(response.body);
  if (!text) return fail(text.error());
  if (!*text) {
    logger->info("No relevant code found");
    return std::string(kNoContextText);
  }
  logger->info("Search complete");
  return std::move(**text);
}

}  // namespace korvo::index
