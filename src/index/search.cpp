/*
 * Runs a code search against the indexing service and repairs the service's blob store when it
 * reports names it lacks. indexed_files runs the index run and keeps its file map, and all_names
 * flattens that map into the blob names sent in the retrieval body. search_context asks once
 * through ask_service. If a successful answer lists missing_blobs, heal_store uploads the files
 * behind them again and keeps the saved index in step with what was sent. The search is asked a
 * second time only when something went out and the run was not cancelled.
 */
#include "index/search.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/log.h"
#include "http/indexing.h"
#include "http/request_log.h"
#include "index/manager.h"

namespace korvo::index {
namespace {

std::shared_ptr<spdlog::logger> lg() { return log::logger("korvod::index::manager"); }

std::chrono::milliseconds seconds_to_ms(uint64_t secs) {
  // This is the largest second count whose millisecond value fits the rep; the clamp keeps the
  // multiplication by 1000 from overflowing.
  constexpr uint64_t kMaxSecs =
      static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max()) / 1000;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(secs, kMaxSecs)) * 1000);
}

// The index run of a search or agent call: every file it indexed with its names.
Result<FileMap> indexed_files(const IndexManager& manager, const RunControl& control) {
  // Only an Error status fails. A Partial run still returns its full file map, so the names of
  // files whose upload failed are searched too.
  IndexResult result = index_project(manager, control);
  if (result.status == IndexStatus::Partial) {
    lg()->warn("Indexing completed with some failures: {}", result.message);
  } else if (result.status == IndexStatus::Error) {
    return fail("Failed to index project: " + result.message);
  }
  return std::move(result.files);
}

std::vector<std::string> all_names(const FileMap& files) {
  std::vector<std::string> names;
  // Names appear file by file in the map's iteration order, and duplicates across files are kept.
  for (const auto& [path, entry] : files)
    names.insert(names.end(), entry.blob_names.begin(), entry.blob_names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ensure_indexed(const IndexManager& manager,
                                                const RunControl& control) {
  auto files = indexed_files(manager, control);
  if (!files) return fail(files.error());
  std::vector<std::string> names = all_names(*files);
  if (names.empty()) return fail("No blobs found after indexing");
  return names;
}

std::vector<std::string> decode_missing_blobs(std::string_view body) {
  // A body that does not parse gives an empty list, as does any body that is not an object.
  auto json = json_depth::parse_or_discarded(body);
  std::vector<std::string> out;
  if (!json.is_object()) return out;
  auto it = json.find("missing_blobs");
  if (it == json.end() || !it->is_array()) return out;
  for (const auto& name : *it)
    if (name.is_string()) out.push_back(name.get<std::string>());
  return out;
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
  if (it == json.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return fail(std::string("invalid retrieval answer: formatted_retrieval is ") + it->type_name() +
                ", expected a string");
  }
  std::string text = it->get<std::string>();
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

namespace {

// One retrieval request over `names`, written to the request log when it is on.
http::Response ask_service(const IndexManager& manager, std::string_view query,
                           const std::vector<std::string>& names) {
  const Config& config = manager.config();
  http::Request request;
  request.method = "POST";
  request.url = join_url(config.base_url, "/agents/codebase-retrieval");
  request.headers = http::indexing_headers(config.token, http::generate_request_id(),
                                           http::get_session_id(http::SessionKind::IndexManager));
  request.body = retrieval_body(query, names);
  // retrieval_timeout is in seconds; a value of 1 gives the request 1000 ms.
  request.timeout = seconds_to_ms(config.retrieval_timeout);

  http::Response response = manager.client().send(request);
  // The request is logged before the caller looks at the response, so a failed call is recorded as
  // well.
  if (http::request_log::is_enabled()) {
    std::optional<http::request_log::LoggedResponse> logged;
    std::optional<std::string> error;
    if (response.arrived()) {
      logged = http::request_log::from_response(response, /*with_body=*/true);
    } else {
      error = response.transport_error;
    }
    http::request_log::log_request(std::filesystem::path(manager.project_root()),
                                   http::request_log::from_request(request), logged,
                                   response.elapsed, error);
  }
  return response;
}

// The service answered that it lacks `missing` of the names listed: send the
// files behind them again. Files that could not be sent are taken out of the
// saved index, so the next run sends them. Gives whether any file went out.
bool heal_store(const IndexManager& manager, const FileMap& files,
                const std::vector<std::string>& names, std::vector<std::string> missing,
                const RunControl& control) {
  auto logger = lg();
  // Sorting and deduplicating here lets the binary_search calls below work, and makes the logged
  // count one of distinct names.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::vector<std::string> paths;
  for (const auto& [path, entry] : files) {
    for (const std::string& name : entry.blob_names) {
      // A file is listed once, on the first of its names that the service lacks, even if several
      // are missing.
      if (std::binary_search(missing.begin(), missing.end(), name)) {
        paths.push_back(path);
        break;
      }
    }
  }
  // The warning is written before the empty check, so it also appears when no indexed file holds a
  // missing name.
  logger->warn(
      "The indexing service lacks {} of the {} blobs listed (a lost or different store); uploading "
      "the {} files "
      "behind them again",
      missing.size(), names.size(), paths.size());
  // With no file to send nothing changes, and false keeps the caller from repeating the search.
  if (paths.empty()) return false;
  std::vector<std::string> present;
  present.reserve(names.size());
  // present holds the names the service still has, sorted; it goes to reupload_files alongside the
  // paths.
  for (const std::string& name : names)
    if (!std::binary_search(missing.begin(), missing.end(), name)) present.push_back(name);
  std::sort(present.begin(), present.end());

  std::vector<std::string> not_sent = reupload_files(manager, paths, present, control);
  // The saved index lists exactly the files the service holds: those sent
  // now join it (a file whose earlier upload failed is not in it yet), those
  // that could not be sent leave it, so the next run sends them.
  std::sort(not_sent.begin(), not_sent.end());
  // The saved index is reloaded instead of being rebuilt from files, so only the healed paths
  // change in it.
  IndexData index = manager.load_index();
  bool changed = false;
  for (const std::string& path : paths) {
    if (std::binary_search(not_sent.begin(), not_sent.end(), path)) {
      changed |= index.files.erase(path) > 0;
    } else if (!index.files.contains(path) && !index.config_hash.empty()) {
      index.files.emplace(path, files.at(path));
      changed = true;
    }
  }
  // A failed save is logged but not returned, so the search still goes on with its answer.
  if (changed) {
    auto saved = manager.save_index(index);
    if (!saved) logger->error("Failed to save index: {}", saved.error().message());
  }
  if (!not_sent.empty()) {
    logger->warn("{} of the {} files could not be uploaded again; the next run sends them",
                 not_sent.size(), paths.size());
  }
  // Returns true when at least one path went out. For example, 3 paths with 1 not sent gives true,
  // and 3 with 3 not sent gives false.
  return not_sent.size() < paths.size();
}

}  // namespace

Result<std::string> search_context(const IndexManager& manager, std::string_view query,
                                   const RunControl& control) {
  auto logger = lg();
  logger->info("Starting search: {}", query);
  auto files = indexed_files(manager, control);
  if (!files) return fail(files.error());
  std::vector<std::string> names = all_names(*files);
  if (names.empty()) return fail("No blobs found after indexing");
  logger->info("Searching {} chunks...", names.size());

  // The progress report has no total; the same report is made again before any repeat.
  control.report(0, std::nullopt, "Retrieving");
  http::Response response = ask_service(manager, query, names);
  if (response.success()) {
    // missing_blobs is read only from a 2xx answer; an error answer goes straight to the checks
    // below.
    std::vector<std::string> missing = decode_missing_blobs(response.body);
    // The repeat happens at most once and only after a file was sent. Otherwise the first answer
    // stands, even when its text is empty.
    if (!missing.empty() && heal_store(manager, *files, names, std::move(missing), control) &&
        !control.cancelled()) {
      logger->warn("Repeating the search now that the missing blobs are uploaded");
      control.report(0, std::nullopt, "Retrieving");
      response = ask_service(manager, query, names);
    }
  }
  // Both lists are released here, because decoding needs only the response.
  names = {};
  *files = {};

  // Errors are judged on the last response, which is the repeat's response when there was one.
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
