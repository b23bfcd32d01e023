// The review server: a small HTTP server on 127.0.0.1 that serves the review
// page and its JSON routes, holds the open review sessions and hands each
// session's decision to the tool call waiting for it. One instance per
// process (EnhancerServer::shared()); tests build their own. Every member
// function may be called from any thread; the page's requests are served on
// cpp-httplib's worker threads while a tool call blocks in await_decision.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace korvo::enhancer {

enum class SessionStatus { Pending, Completed };

// "pending" or "completed", as the session route shows it.
std::string_view session_status_text(SessionStatus status);

// One review: the prompt on offer and what re-enhancing it needs.
struct EnhanceSession {
  std::string id;  // random v4 UUID, 36 characters
  std::string enhanced_prompt;
  std::string original_prompt;
  std::string conversation_history;
  std::vector<std::string> blob_names;
  uint64_t created_at = 0;  // milliseconds since the Unix epoch
  SessionStatus status = SessionStatus::Pending;
};

// The re-enhance function: (prompt, conversation_history, blob_names) to the
// new enhanced prompt or the failure. Called on a server thread, with no lock
// held, possibly while another call of it is running.
using EnhanceCallback = std::function<Result<std::string>(
    const std::string& prompt, const std::string& conversation_history,
    const std::vector<std::string>& blob_names)>;

// Fixed texts the waiting side and the routes answer with.
inline constexpr std::string_view kEndConversation = "__END_CONVERSATION__";
inline constexpr std::string_view kUseOriginal = "__USE_ORIGINAL__";

// One answer of the review server, before the CORS headers are added.
struct ReviewAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

class EnhancerServer {
 public:
  static constexpr uint16_t kFirstPort = 3000;
  static constexpr int kPortAttempts = 100;
  static constexpr std::chrono::milliseconds kDefaultTimeout{480000};  // 8 minutes
  static constexpr size_t kMaxBodyBytes = 1048576;                     // 1 MiB

  // `first_port` is the first port start() tries; `timeout` is how long a
  // review waits for a decision (and what the page counts down from).
  explicit EnhancerServer(uint16_t first_port = kFirstPort,
                          std::chrono::milliseconds timeout = kDefaultTimeout);
  // Stops the listener and waits for the requests in progress.
  ~EnhancerServer();
  EnhancerServer(const EnhancerServer&) = delete;
  EnhancerServer& operator=(const EnhancerServer&) = delete;

  // The process-wide server, created on the first call and kept until the
  // process exits (never destroyed, so exit does not wait for its threads).
  static std::shared_ptr<EnhancerServer> shared();

  // Makes sure the listener runs: the first call binds 127.0.0.1 on the first
  // free port of [first_port, first_port + 100) and starts serving; later
  // calls return at once. Fails with "Could not find available port" or
  // "Failed to bind to port: {reason}"; after a failure the next call tries
  // again from the stored port.
  Result<void> start();

  // The bound port once started, else the first port to try.
  uint16_t port() const { return port_.load(); }
  std::chrono::milliseconds timeout() const { return timeout_; }
  // "http://localhost:{port}"
  std::string base_url() const;
  // "http://localhost:{port}/enhance?session={id}"
  std::string session_url(const std::string& id) const;

  // Replaces the re-enhance function (an empty function unregisters it).
  void set_enhance_callback(EnhanceCallback callback);

  // A new pending session and the receiving end of its one-shot reply.
  struct NewSession {
    std::string id;
    std::future<std::string> reply;
  };
  NewSession create_session(std::string enhanced_prompt, std::string original_prompt,
                            std::string conversation_history, std::vector<std::string> blob_names);

  // Waits up to timeout() for the session's decision and removes the session.
  // Gives the decision text, or fails with "User cancelled the enhancement"
  // (an empty text), "Session channel closed unexpectedly" or
  // "User interaction timeout (8 minutes)".
  Result<std::string> await_decision(NewSession& session);

  // A copy of an open session, if there is one with that id.
  std::optional<EnhanceSession> find_session(const std::string& id) const;

 private:
  class Listener;

  // Route handlers; each gives the answer before the CORS headers are added.
  ReviewAnswer handle_session_status(const std::string& session_id) const;
  ReviewAnswer handle_submit(const std::string& body);
  ReviewAnswer handle_re_enhance(const std::string& body);
  void install_routes();
  void serve();  // the listener thread: accepts until the server is destroyed

  const std::chrono::milliseconds timeout_;
  std::atomic<uint16_t> port_;

  mutable std::shared_mutex sessions_mutex_;
  std::unordered_map<std::string, EnhanceSession> sessions_;

  std::mutex senders_mutex_;
  std::unordered_map<std::string, std::promise<std::string>> senders_;

  mutable std::shared_mutex callback_mutex_;
  EnhanceCallback callback_;

  std::mutex started_mutex_;
  bool started_ = false;

  // The HTTP side. listener_mutex_ guards handing a socket to the listener
  // against shutting it down.
  std::unique_ptr<Listener> http_;
  std::mutex listener_mutex_;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<bool> thread_done_{false};
};

}  // namespace korvo::enhancer
