// The client of the memory service: the /v3 and /v4 endpoints that store
// memories, search them, keep a learned profile, record behaviour events, take
// batches of prompts and export the Taste profile. One client per tool call or
// one-shot mode; its operations may run concurrently from several threads.
// Each operation makes exactly one request (no retry, no cache).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/client.h"

namespace korvo::memory {

// Request records. An absent optional is written as null, never left out.
struct SaveMemoryRequest {
  std::string content;
  std::optional<std::string> container_tag = std::nullopt;
  std::optional<nlohmann::json> metadata = std::nullopt;
  std::optional<std::string> task_type = std::nullopt;
};

struct ListMemoriesRequest {
  std::optional<std::string> container_tag = std::nullopt;
  std::optional<uint64_t> limit = std::nullopt;
  std::optional<uint64_t> page = std::nullopt;
  std::optional<bool> include_content = std::nullopt;
};

struct ForgetMemoryRequest {
  std::optional<std::string> id = std::nullopt;
  std::optional<std::string> content = std::nullopt;
  std::optional<std::string> container_tag = std::nullopt;
};

struct ProfileRequest {
  std::optional<std::string> container_tag = std::nullopt;
  std::optional<std::string> q = std::nullopt;
  std::optional<double> threshold = std::nullopt;  // not finite: sent as null
};

struct SearchRequest {
  std::string q;
  std::optional<std::string> container_tag = std::nullopt;
  std::optional<uint64_t> limit = std::nullopt;
  std::optional<double> threshold = std::nullopt;  // not finite: sent as null
  std::optional<std::string> search_mode = std::nullopt;
};

struct MemoryEventRequest {
  std::optional<std::string> container_tag = std::nullopt;
  std::string type;
  std::string content;
  std::optional<std::string> source = std::nullopt;
  std::optional<nlohmann::json> metadata = std::nullopt;
};

struct BatchLearningRequest {
  std::optional<std::string> container_tag = std::nullopt;
  std::optional<std::string> source = std::nullopt;
  std::vector<std::string> prompts;
};

// Answer records; unknown keys in the answer are ignored.
struct SaveMemoryResponse {
  std::string id;
  std::string status;
};
struct ForgetMemoryResponse {
  std::string id;
  bool forgotten = false;
};
struct MemoryEventResponse {
  std::string id;
  std::string status;
};
struct BatchLearningResponse {
  uint64_t imported_events = 0;
  uint64_t skipped_events = 0;
  std::string status;
};

// The compact wire bodies, keys in their fixed order.
std::string to_body(const SaveMemoryRequest& r);
std::string to_body(const ListMemoriesRequest& r);
std::string to_body(const ForgetMemoryRequest& r);
std::string to_body(const ProfileRequest& r);
std::string to_body(const SearchRequest& r);
std::string to_body(const MemoryEventRequest& r);
std::string to_body(const BatchLearningRequest& r);

// Decoders of the answers; the error text names what is wrong.
Result<SaveMemoryResponse> parse_save_memory_response(std::string_view body);
Result<ForgetMemoryResponse> parse_forget_memory_response(std::string_view body);
Result<MemoryEventResponse> parse_memory_event_response(std::string_view body);
Result<BatchLearningResponse> parse_batch_learning_response(std::string_view body);

// Reads a memory event from a JSON object text: "type" and "content" (text)
// are required; "containerTag", "source" (text or null) and "metadata" (any)
// are optional. Other keys are ignored.
Result<MemoryEventRequest> parse_memory_event_request(std::string_view text);

// Pretty forms printed by the one-shot modes (two-space indentation, keys in
// this order: id, status / importedEvents, skippedEvents, status).
std::string to_pretty_json(const MemoryEventResponse& r);
std::string to_pretty_json(const BatchLearningResponse& r);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte becomes %XX.
std::string form_encode(std::string_view text);

// Reads one JSON value; the error is the reader's message (line, column and
// what was expected).
Result<nlohmann::json> parse_json(std::string_view text);

// Blank: empty once leading and trailing Unicode white space is removed.
std::string_view trim_white(std::string_view text);
bool is_blank(std::string_view text);

// The container tag of a memory call: the caller's tag when given (used
// unchanged, even when blank), else the configured one.
std::string resolve_container_tag(const std::optional<std::string>& given, const Config& config);

// Two-space indentation, one member per line (answers shown to users).
std::string pretty_json(const nlohmann::json& value);

class SupermemoryClient {
 public:
  // A client with its own service-profile HTTP client (one-shot modes).
  static SupermemoryClient create(std::shared_ptr<const Config> config);
  // A client over `http` (a copy of the process's service-profile client).
  // While `cancelled` is set and returns true, a request in flight is
  // abandoned and fails with "request cancelled".
  static SupermemoryClient create(std::shared_ptr<const Config> config, http::Client http,
                                  std::function<bool()> cancelled = {});

  // base_url without trailing "/" followed by `path`.
  std::string url(std::string_view path) const;

  Result<SaveMemoryResponse> save_memory(const SaveMemoryRequest& request) const;
  Result<nlohmann::json> list_memories(const ListMemoriesRequest& request) const;
  Result<ForgetMemoryResponse> forget_memory(const ForgetMemoryRequest& request) const;
  Result<nlohmann::json> profile(const ProfileRequest& request) const;
  Result<nlohmann::json> search(const SearchRequest& request) const;
  Result<MemoryEventResponse> record_event(const MemoryEventRequest& request) const;
  Result<BatchLearningResponse> learn_batch(const BatchLearningRequest& request) const;
  // GET /v4/taste/profile?containerTag=..&format=..; the 2xx body as text.
  // Other statuses: "taste profile failed ({status}): {body}".
  Result<std::string> taste_profile(std::string_view container_tag, std::string_view format) const;

 private:
  SupermemoryClient(std::shared_ptr<const Config> config, http::Client client,
                    std::function<bool()> cancelled);
  // Sends a JSON body and returns the 2xx body, or the failure text.
  Result<std::string> send_json(std::string_view method, std::string_view path,
                                std::string body) const;

  std::shared_ptr<const Config> config_;
  http::Client client_;
  std::function<bool()> cancelled_;
};

}  // namespace korvo::memory
