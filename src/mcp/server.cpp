// Implementation notes: the reading thread never waits on a tool. It answers
// initialize, ping, tools/list, notifications and protocol errors itself, and
// checks a tools/call against the tool list, its switch and its argument
// record before queueing it, so only calls that will really run reach the
// tool thread. Replies of both threads go through write_frame(), one frame at
// a time. A call's progress is collected from whichever threads do its work
// and sent by a small pump thread of that call, which also keeps a heartbeat
// going, so the work never waits on the output.
#include "mcp/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "base/log.h"
#include "tools/catalogue.h"

namespace korvo::mcp {
namespace {

const std::shared_ptr<spdlog::logger>& server_log() {
  static const std::shared_ptr<spdlog::logger> lg = log::logger("korvod::mcp::server");
  return lg;
}

constexpr std::string_view kRevisionNames[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                               "2025-11-25"};

// Progress notifications: at most one per kMinInterval, and one at least
// every kHeartbeat while the call runs.
constexpr auto kMinInterval = std::chrono::milliseconds(250);
constexpr auto kHeartbeat = std::chrono::milliseconds(1500);

// The first word of a phase message ("Uploading batch 3 of 9" -> "Uploading").
std::string_view phase_of(std::string_view message) { return message.substr(0, message.find(' ')); }

}  // namespace

std::string_view revision_name(Revision revision) {
  return kRevisionNames[static_cast<int>(revision)];
}

Revision negotiate_revision(const std::optional<nlohmann::json>& params) {
  if (params && params->is_object()) {
    auto it = params->find("protocolVersion");
    if (it != params->end() && it->is_string()) {
      const std::string& asked = it->get_ref<const std::string&>();
      for (size_t i = 0; i < std::size(kRevisionNames); ++i)
        if (asked == kRevisionNames[i]) return static_cast<Revision>(i);
    }
  }
  return Revision::V2024_11_05;
}

// Turns the phase updates of one call into notifications/progress whose
// `progress` only grows: each phase continues from where the previous one
// ended, and `total` is known while a phase knows its own.
class ProgressPump {
 public:
  ProgressPump(nlohmann::json token, bool with_message,
               std::function<void(const std::string&)> send)
      : token_(std::move(token)),
        with_message_(with_message),
        send_(std::move(send)),
        last_sent_(std::chrono::steady_clock::now()),
        thread_([this] { loop(); }) {}

  ~ProgressPump() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Any thread; quick.
  void update(const ProgressUpdate& u) {
    std::lock_guard lock(mu_);
    std::string phase(phase_of(u.message));
    if (!started_ || phase != phase_ || u.total != phase_total_ || u.done < phase_done_) {
      base_ = std::max(std::ceil(value_), std::ceil(sent_));
      phase_ = std::move(phase);
      phase_total_ = u.total;
      started_ = true;
    }
    phase_done_ = u.done;
    value_ = base_ + static_cast<double>(u.done);
    total_ = u.total ? std::optional<double>(base_ + static_cast<double>(*u.total)) : std::nullopt;
    message_ = u.message;
    pending_ = true;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, kMinInterval);
      if (stop_) break;
      auto now = std::chrono::steady_clock::now();
      auto since = now - last_sent_;
      if ((pending_ && since >= kMinInterval) || since >= kHeartbeat) {
        std::string frame = notification();
        pending_ = false;
        last_sent_ = now;
        lock.unlock();
        send_(frame);
        lock.lock();
      }
    }
  }

  // Under mu_. Every notification carries a larger progress than the one
  // before; a heartbeat without news moves it by a thousandth.
  std::string notification() {
    double progress = value_;
    if (progress <= sent_ && sent_any_) progress = sent_ + 0.001;
    sent_ = progress;
    sent_any_ = true;
    nlohmann::json params = {{"progressToken", token_}};
    if (progress == std::floor(progress) && progress < 9.0e15)
      params["progress"] = static_cast<uint64_t>(progress);
    else
      params["progress"] = std::round(progress * 1000.0) / 1000.0;
    if (total_ && *total_ >= progress) params["total"] = static_cast<uint64_t>(*total_);
    if (with_message_ && !message_.empty()) params["message"] = message_;
    nlohmann::json n = {
        {"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", std::move(params)}};
    return n.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  const nlohmann::json token_;
  const bool with_message_;
  const std::function<void(const std::string&)> send_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool started_ = false;
  bool pending_ = false;
  std::string phase_;
  std::optional<uint64_t> phase_total_;
  uint64_t phase_done_ = 0;
  double base_ = 0;
  double value_ = 0;
  std::optional<double> total_;
  std::string message_;
  double sent_ = 0;
  bool sent_any_ = false;
  std::chrono::steady_clock::time_point last_sent_;
  std::thread thread_;  // last: starts once everything above is set
};

struct McpServer::Checked {
  const tools::ToolEntry* tool = nullptr;
  nlohmann::json arguments;  // null: every field absent
};

// A JSON-RPC batch's replies go out as one array once all are known: those
// the reader makes at once and those of its tool calls, which run in the
// queue like any other. Each queued call holds the batch, and so does the
// reader until it has gone through every element.
struct McpServer::Batch {
  std::mutex mu;
  std::vector<std::string> replies;  // serialised, in the order they came
  size_t holds = 1;
};

// One queued or running tool call.
struct McpServer::Job {
  nlohmann::json id;
  std::optional<std::string> id_literal;
  std::unique_ptr<Checked> checked;
  std::optional<nlohmann::json> progress_token;
  CancelToken cancel;
  bool silenced = false;         // cancelled by the client: no reply (guarded by jobs_mu_)
  std::shared_ptr<Batch> batch;  // the batch it came in, if any
};

McpServer::McpServer(std::shared_ptr<const Config> config, FramingMode mode)
    : config_(std::move(config)), mode_(mode), transport_(mode) {}

McpServer::~McpServer() {
  if (executor_.joinable()) stop_executor();
}

FramingMode McpServer::transport_mode() const {
  std::shared_lock lock(transport_mu_);
  return transport_;
}

Revision McpServer::revision() const { return static_cast<Revision>(revision_.load()); }

Result<void> McpServer::run(int stop_fd, std::chrono::milliseconds grace) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail("cannot create the reader's wake pipe");
  std::vector<int> wake_fds = {wake[0]};
  if (stop_fd >= 0) wake_fds.push_back(stop_fd);
  FdSource input(0, wake_fds);
  FdSink output(1);
  wake_fd_ = wake[1];
  grace_ = grace;
  Result<void> r = run(input, output);
  grace_.reset();
  if (!abandoned_) {
    // An abandoned call may still write to the pipe; keep it open then.
    wake_fd_ = -1;
    ::close(wake[0]);
    ::close(wake[1]);
  }
  return r;
}

Result<void> McpServer::run(ByteSource& input, ByteSink& output) {
  const auto& lg = server_log();
  lg->info("MCP server started, waiting for requests...");
  {
    std::lock_guard lock(write_mu_);
    output_ = &output;
    write_error_.reset();
  }
  {
    std::lock_guard lock(jobs_mu_);
    closing_ = false;
    executor_done_ = false;
  }
  executor_ = std::thread([this] { executor_loop(); });

  BufferedReader reader(input);
  FramingMode mode = mode_;
  std::optional<Error> failure;
  for (;;) {
    {
      std::lock_guard lock(write_mu_);
      if (write_error_) break;
    }
    ReadResult message = read_message(reader, mode);
    if (!message) {
      if (reader.source_failed()) {
        failure = message.error().wrap("standard input");
        break;
      }
      lg->error("Failed to read message: {}", message.error().message());
      continue;
    }
    if (!*message) break;  // end of input, or woken
    const std::string& text = **message;
    if (text.empty()) continue;
    if (mode != FramingMode::Auto) {
      std::unique_lock lock(transport_mu_);
      if (transport_ == FramingMode::Auto) transport_ = mode;
    }
    if (lg->should_log(spdlog::level::debug)) lg->debug("Received: {}", text);
    handle_message(text);
  }

  stop_executor();
  std::lock_guard lock(write_mu_);
  output_ = nullptr;
  if (failure) return fail(std::move(*failure));
  if (write_error_) return fail(*write_error_);
  return {};
}

void McpServer::stop_executor() {
  {
    std::lock_guard lock(jobs_mu_);
    closing_ = true;
    // The calls still to come run with their token set, so each ends at its
    // first check; the running one stops at its next.
    if (running_) running_->cancel.cancel();
    for (auto& job : queue_) job->cancel.cancel();
  }
  jobs_cv_.notify_all();
  if (!executor_.joinable()) return;
  if (grace_) {
    std::unique_lock lock(jobs_mu_);
    if (!jobs_cv_.wait_for(lock, *grace_, [&] { return executor_done_; })) {
      server_log()->warn("The running tool call did not stop within {} ms", grace_->count());
      abandoned_ = true;
      lock.unlock();
      executor_.detach();
      return;
    }
  }
  executor_.join();
}

void McpServer::wake_reader() {
  if (wake_fd_ >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &byte, 1);
  }
}

bool McpServer::write_frame(const std::string& body) {
  std::lock_guard lock(write_mu_);
  if (write_error_ || output_ == nullptr) return false;
  auto w = write_message(*output_, body, transport_mode() != FramingMode::Lsp);
  if (w) return true;
  write_error_ = std::move(w.error());
  wake_reader();
  return false;
}

std::optional<std::string> McpServer::serialize_reply(const JsonRpcResponse& reply) {
  auto serialized = reply.serialize();
  if (!serialized) {
    std::lock_guard lock(write_mu_);
    if (!write_error_) write_error_ = std::move(serialized.error());
    wake_reader();
    return std::nullopt;
  }
  return std::move(*serialized);
}

void McpServer::send_reply(const JsonRpcResponse& reply) {
  auto serialized = serialize_reply(reply);
  if (!serialized) return;
  const auto& lg = server_log();
  if (lg->should_log(spdlog::level::debug)) lg->debug("Sending: {}", *serialized);
  write_frame(*serialized);
}

void McpServer::handle_message(const std::string& text) {
  // Batches exist in 2025-03-26 only: the revisions before and after it
  // take one request per message.
  if (revision() == Revision::V2025_03_26) {
    if (auto elements = raw_elements(text)) return handle_batch(*elements);
  }
  auto request = JsonRpcRequest::parse(text);
  if (!request) {
    server_log()->error("Failed to parse request: {}", request.error().message());
    send_reply(JsonRpcResponse::failure(nullptr, kParseError,
                                        "Parse error: " + request.error().message()));
    return;
  }
  if (auto reply = dispatch(std::move(*request))) send_reply(*reply);
}

void McpServer::handle_batch(const std::vector<std::string_view>& elements) {
  if (elements.empty()) {
    send_reply(JsonRpcResponse::failure(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
    return;
  }
  auto batch = std::make_shared<Batch>();
  for (std::string_view element : elements) {
    std::optional<JsonRpcResponse> reply;
    auto request = JsonRpcRequest::parse(element);
    if (!request) {
      server_log()->error("Failed to parse request in batch: {}", request.error().message());
      reply = JsonRpcResponse::failure(nullptr, kParseError,
                                       "Parse error: " + request.error().message());
    } else if (request->method == "initialize") {
      // A session begins with a lone initialize; it cannot ride in a batch.
      if (request->id) {
        reply = JsonRpcResponse::failure(*request->id, kInvalidRequest,
                                         "Invalid Request: initialize cannot be part of a batch");
        reply->id_literal = request->id_literal;
      }
    } else {
      reply = dispatch(std::move(*request), batch);
    }
    if (reply) {
      std::lock_guard lock(batch->mu);
      if (auto text = serialize_reply(*reply)) batch->replies.push_back(std::move(*text));
    }
  }
  settle_batch(*batch, std::nullopt);
}

void McpServer::settle_batch(Batch& batch, const std::optional<JsonRpcResponse>& reply) {
  std::optional<std::string> text;
  if (reply) text = serialize_reply(*reply);
  std::string frame;
  {
    std::lock_guard lock(batch.mu);
    if (text) batch.replies.push_back(std::move(*text));
    if (--batch.holds != 0 || batch.replies.empty())
      return;  // a batch of notifications gets nothing
    frame = "[";
    for (size_t i = 0; i < batch.replies.size(); ++i) {
      if (i != 0) frame += ',';
      frame += batch.replies[i];
    }
    frame += ']';
  }
  const auto& lg = server_log();
  if (lg->should_log(spdlog::level::debug)) lg->debug("Sending: {}", frame);
  write_frame(frame);
}

std::optional<JsonRpcResponse> McpServer::dispatch(JsonRpcRequest request,
                                                   std::shared_ptr<Batch> batch) {
  if (!request.id) {
    if (request.method == "notifications/cancelled") {
      cancel_request(request.params);
      return std::nullopt;
    }
    return handle_request(request);
  }
  auto with_literal = [&](JsonRpcResponse r) {
    r.id_literal = request.id_literal;
    return r;
  };
  if (request.method != "tools/call") {
    auto reply = handle_request(request);
    if (reply) reply->id_literal = request.id_literal;
    return reply;
  }
  auto checked = check_tool_call(*request.id, request.params);
  if (auto* reply = std::get_if<JsonRpcResponse>(&checked)) return with_literal(std::move(*reply));

  auto job = std::make_shared<Job>();
  if (batch) {
    std::lock_guard lock(batch->mu);
    ++batch->holds;
  }
  job->batch = std::move(batch);
  job->id = std::move(*request.id);
  job->id_literal = std::move(request.id_literal);
  job->checked = std::make_unique<Checked>(std::move(std::get<Checked>(checked)));
  if (request.params && request.params->is_object()) {
    auto meta = request.params->find("_meta");
    if (meta != request.params->end() && meta->is_object()) {
      auto token = meta->find("progressToken");
      if (token != meta->end() && (token->is_string() || token->is_number_integer()))
        job->progress_token = *token;
    }
  }
  {
    std::lock_guard lock(jobs_mu_);
    queue_.push_back(std::move(job));
  }
  jobs_cv_.notify_all();
  return std::nullopt;
}

void McpServer::cancel_request(const std::optional<nlohmann::json>& params) {
  if (!params || !params->is_object()) return;
  auto it = params->find("requestId");
  if (it == params->end() || it->is_null()) return;
  const nlohmann::json& id = *it;
  std::lock_guard lock(jobs_mu_);
  if (running_ && running_->id == id) {
    server_log()->info("Cancelling request {}", id.dump());
    running_->silenced = true;
    running_->cancel.cancel();
    return;
  }
  auto queued =
      std::find_if(queue_.begin(), queue_.end(), [&](const auto& job) { return job->id == id; });
  if (queued != queue_.end()) {
    server_log()->info("Cancelling queued request {}", id.dump());
    std::shared_ptr<Batch> batch = (*queued)->batch;
    queue_.erase(queued);
    if (batch) settle_batch(*batch, std::nullopt);
  }
  // An unknown or finished request: nothing to do.
}

void McpServer::executor_loop() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(jobs_mu_);
      jobs_cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) {
        executor_done_ = true;
        break;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      running_ = job;
    }

    std::unique_ptr<ProgressPump> pump;
    RunControl control;
    control.cancel = &job->cancel;
    if (job->progress_token) {
      pump =
          std::make_unique<ProgressPump>(*job->progress_token, revision() >= Revision::V2025_03_26,
                                         [this](const std::string& frame) { write_frame(frame); });
      control.progress = [p = pump.get()](const ProgressUpdate& u) { p->update(u); };
    }
    JsonRpcResponse reply = run_tool(job->id, *job->checked, control);
    pump.reset();  // no progress after the reply
    reply.id_literal = job->id_literal;

    bool silenced;
    {
      std::lock_guard lock(jobs_mu_);
      silenced = job->silenced;
      running_.reset();
    }
    if (job->batch) {
      settle_batch(*job->batch,
                   silenced ? std::nullopt : std::optional<JsonRpcResponse>(std::move(reply)));
    } else if (!silenced) {
      send_reply(reply);
    }
  }
  jobs_cv_.notify_all();
}

std::optional<JsonRpcResponse> McpServer::handle_request(const JsonRpcRequest& request) {
  if (!request.id) {
    if (request.method != "notifications/initialized" && request.method != "initialized")
      server_log()->debug("Received notification: {}", request.method);
    return std::nullopt;
  }
  const nlohmann::json& id = *request.id;
  const std::string& method = request.method;
  if (method == "ping") return JsonRpcResponse::success(id, nlohmann::json::object());
  if (method == "initialize") {
    Revision agreed = negotiate_revision(request.params);
    revision_.store(static_cast<int>(agreed));
    return handle_initialize(id, agreed);
  }
  if (method == "tools/list") return handle_list_tools(id);
  if (method == "tools/call") {
    auto checked = check_tool_call(id, request.params);
    if (auto* reply = std::get_if<JsonRpcResponse>(&checked)) return std::move(*reply);
    return run_tool(id, std::get<Checked>(checked), RunControl{});
  }
  if (method == "initialized") return std::nullopt;
  return JsonRpcResponse::failure(id, kMethodNotFound, "Method not found: " + method);
}

JsonRpcResponse McpServer::handle_initialize(const nlohmann::json& id, Revision revision) {
  nlohmann::json result = {
      {"protocolVersion", revision_name(revision)},
      {"capabilities", {{"tools", nlohmann::json::object()}}},
      {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
  };
  return JsonRpcResponse::success(id, std::move(result));
}

JsonRpcResponse McpServer::handle_list_tools(const nlohmann::json& id) const {
  Revision r = revision();
  tools::ListDetail detail{.annotations = r >= Revision::V2025_03_26,
                           .title = r >= Revision::V2025_06_18};
  try {
    return JsonRpcResponse::success(id, tools::list_tools(*config_, detail));
  } catch (const std::exception& e) {
    return JsonRpcResponse::failure(id, kInternalError, std::string("Internal error: ") + e.what());
  }
}

JsonRpcResponse McpServer::text_tool_response(const nlohmann::json& id, const std::string& text) {
  nlohmann::json item = {{"type", "text"}, {"text", text}};
  nlohmann::json result = {{"content", nlohmann::json::array({std::move(item)})}};
  // A tool reports failure as a text that begins "Error: "; clients read the flag.
  if (text.starts_with("Error: ")) result["isError"] = true;
  return JsonRpcResponse::success(id, std::move(result));
}

std::variant<JsonRpcResponse, McpServer::Checked> McpServer::check_tool_call(
    const nlohmann::json& id, const std::optional<nlohmann::json>& params) const {
  if (!params || params->is_null())
    return JsonRpcResponse::failure(id, kInvalidParams, "Missing params");
  auto call = CallToolParams::from_json(*params);
  if (!call)
    return JsonRpcResponse::failure(id, kInvalidParams,
                                    "Invalid params: " + call.error().message());
  const tools::ToolEntry* tool = tools::find_tool(tools::resolve_tool_alias(call->name));
  if (!tool) return JsonRpcResponse::failure(id, kInvalidParams, "Unknown tool: " + call->name);
  if (!tools::is_tool_enabled(*tool, *config_))
    return JsonRpcResponse::failure(id, kInvalidParams,
                                    "Tool '" + std::string(tool->name) + "' is disabled");
  Checked checked{tool, call->arguments ? std::move(*call->arguments) : nlohmann::json()};
  if (auto decoded = tool->check(checked.arguments); !decoded) {
    std::string text = "Invalid arguments: " + decoded.error().message();
    // From 2025-11-25 on, arguments that do not fit the schema are the
    // tool's error, which the model can see and correct.
    if (revision() >= Revision::V2025_11_25) return text_tool_response(id, "Error: " + text);
    return JsonRpcResponse::failure(id, kInvalidParams, std::move(text));
  }
  return checked;
}

JsonRpcResponse McpServer::run_tool(const nlohmann::json& id, const Checked& call,
                                    const RunControl& control) {
  const tools::ToolEntry& tool = *call.tool;
  tools::ToolContext context(config_, clients_, control);
  Result<std::string> output = [&]() -> Result<std::string> {
    try {
      return tool.call(call.arguments, context);
    } catch (const std::exception& e) {
      // Tools are not meant to throw; keep serving if one does.
      log::logger("korvod::tools::" + std::string(tool.name))
          ->error("{} failed: {}", tool.name, e.what());
      return std::string("Error: ") + e.what();
    }
  }();
  if (!output)
    return JsonRpcResponse::failure(id, kInvalidParams,
                                    "Invalid arguments: " + output.error().message());
  return text_tool_response(id, *output);
}

}  // namespace korvo::mcp
