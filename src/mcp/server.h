// The MCP server: reads framed JSON-RPC messages, answers initialize, ping,
// tools/list and tools/call, and writes the replies. A bad incoming message
// never ends the loop.
//
// Threads: the thread that calls run() reads and answers everything itself
// except tool calls, which it queues for one tool thread that runs them one
// at a time in arrival order, so a ping is answered while a search runs.
// Each call gets a cancellation token (notifications/cancelled, the end of
// input or a stop signal set it) and, when the client asked with a
// progressToken, a progress sink that sends notifications/progress. One
// writer lock keeps every frame whole on the output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/error.h"
#include "config/config.h"
#include "mcp/framing.h"
#include "mcp/types.h"
#include "tools/context.h"

namespace korvo::mcp {

inline constexpr const char* kProtocolVersion = "2024-11-05";  // the oldest, and the fallback
inline constexpr const char* kServerName = "korvod";
inline constexpr const char* kServerVersion = "0.1.12";

// The protocol revisions this server speaks, oldest first.
enum class Revision { V2024_11_05, V2025_03_26, V2025_06_18, V2025_11_25 };

std::string_view revision_name(Revision revision);
// The revision a client that asks for `requested` gets: that one when known,
// otherwise the oldest (2024-11-05).
Revision negotiate_revision(const std::optional<nlohmann::json>& requested);

class McpServer {
 public:
  McpServer(std::shared_ptr<const Config> config, FramingMode mode);
  ~McpServer();

  // Serves standard input and output until the input ends or `stop_fd`
  // (when not -1) becomes readable (success). Then the running tool call is
  // cancelled and given `grace` to wind down; should it still run after
  // that, it is abandoned (abandoned_work() turns true and the caller must
  // end the process without running destructors). Fails only when a reply
  // cannot be serialised or written, or standard input cannot be read.
  Result<void> run(int stop_fd = -1,
                   std::chrono::milliseconds grace = std::chrono::milliseconds(1800));
  // The same loop over any byte streams; waits for the tool thread without a
  // time limit.
  Result<void> run(ByteSource& input, ByteSink& output);

  // Whether run() returned while a tool call was still running.
  bool abandoned_work() const { return abandoned_; }

  // The reply to one decoded request, or nullopt (notifications). A tools/call
  // request runs here, on the calling thread, to its end.
  std::optional<JsonRpcResponse> handle_request(const JsonRpcRequest& request);

  static JsonRpcResponse handle_initialize(const nlohmann::json& id,
                                           Revision revision = Revision::V2024_11_05);
  JsonRpcResponse handle_list_tools(const nlohmann::json& id) const;
  static JsonRpcResponse text_tool_response(const nlohmann::json& id, const std::string& text);

  // The framing mode as decided so far (shared state, read lock).
  FramingMode transport_mode() const;
  // The revision agreed at the latest initialize (2024-11-05 before any).
  Revision revision() const;

 private:
  struct Checked;  // a tools/call that passed the protocol checks
  struct Job;      // a queued or running tools/call
  struct Batch;    // the replies of one JSON-RPC batch, gathered
  std::variant<JsonRpcResponse, Checked> check_tool_call(
      const nlohmann::json& id, const std::optional<nlohmann::json>& params) const;
  JsonRpcResponse run_tool(const nlohmann::json& id, const Checked& call,
                           const RunControl& control);
  // Answers one request or queues it (its reply then goes to `batch` when
  // given). Returns the immediate reply, if any.
  std::optional<JsonRpcResponse> dispatch(JsonRpcRequest request,
                                          std::shared_ptr<Batch> batch = nullptr);
  // One message: a request, or under 2025-03-26 a batch of them.
  void handle_message(const std::string& text);
  void handle_batch(const std::vector<std::string_view>& elements);
  // Adds a reply to a batch (nullopt: a call that ends without one) and
  // drops one hold on it; the last hold sends the gathered replies.
  void settle_batch(Batch& batch, const std::optional<JsonRpcResponse>& reply);
  void cancel_request(const std::optional<nlohmann::json>& params);
  void executor_loop();
  void stop_executor();
  // Writes one frame under the writer lock; false (and the error kept) when
  // the output failed now or before.
  bool write_frame(const std::string& body);
  void send_reply(const JsonRpcResponse& reply);
  // The reply's text; nullopt (and the error kept) when it cannot be written.
  std::optional<std::string> serialize_reply(const JsonRpcResponse& reply);
  void wake_reader();

  std::shared_ptr<const Config> config_;
  FramingMode mode_;
  mutable std::shared_mutex transport_mu_;
  FramingMode transport_;  // guarded by transport_mu_
  std::atomic<int> revision_{0};
  tools::ToolClients clients_;

  // Output, shared by the reader and the tool thread.
  std::mutex write_mu_;
  ByteSink* output_ = nullptr;        // guarded by write_mu_
  std::optional<Error> write_error_;  // guarded by write_mu_
  int wake_fd_ = -1;                  // write end of the reader's wake pipe, or -1

  // The queue of tool calls.
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by jobs_mu_
  std::shared_ptr<Job> running_;            // guarded by jobs_mu_
  bool closing_ = false;                    // guarded by jobs_mu_: no more calls come
  bool executor_done_ = false;              // guarded by jobs_mu_
  std::thread executor_;
  bool abandoned_ = false;
  std::optional<std::chrono::milliseconds> grace_;
};

}  // namespace korvo::mcp
