// Implementation notes:
// - cpp-httplib serves the connections on its own worker pool. Its Server
//   binds with SO_REUSEPORT, which on Linux would let a second korvod bind a
//   port that a first one is already listening on and split the connections
//   between the two; so the listening socket is made here (SO_REUSEADDR
//   only, which gives a clean EADDRINUSE) and handed to the library through
//   its protected svr_sock_ member.
// - When accept() fails the library closes the socket and returns from its
//   loop; serve() logs that and listens again on the same port.
// - Routing happens in the pre-routing handler, on the raw request target,
//   so every path is compared exactly. Only the two POST routes reach the
//   library's handlers, as content-reader handlers, so that the body is read
//   here with a hard cap (the library's own limit skips chunked bodies).
// - Each connection serves one request (keep-alive count 1): a refused body
//   is never left on a connection for the next request to trip over.
// - The library writes headers sorted by name, so the three CORS headers go
//   out in that order rather than the order they are added in.
#include "enhancer/review_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "base/log.h"
#include "base/uuid.h"
#include "enhancer/review_page.h"

namespace korvo::enhancer {

class EnhancerServer::Listener : public httplib::Server {
 public:
  // Hands a bound, listening socket to the library (-1 forgets it).
  void adopt(int fd) { svr_sock_ = fd; }
};

namespace {

using ordered_json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> logger() { return log::logger("korvod::enhancer::server"); }

constexpr std::string_view kCorsOrigin = "http://localhost";
const std::string kTooLarge =
    "Request body too large (max " + std::to_string(EnhancerServer::kMaxBodyBytes) + " bytes)";

uint64_t now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string dump(const ordered_json& value) {
  // Texts that are not valid UTF-8 (a model's answer, say) are shown with
  // replacement characters instead of failing the answer.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The listening socket for 127.0.0.1:port, or the errno of the failure.
struct Bound {
  int fd = -1;
  int error = 0;
};

Bound bind_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    return {-1, error};
  }
  return {fd, 0};
}

// The path of a request target, without its query, undecoded.
std::string_view raw_path(const std::string& target) {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

// A request body of at most kMaxBodyBytes. A longer one is refused on its
// declared length, or as soon as the bytes read pass the limit; its bytes are
// then discarded, not kept, up to kMaxDiscardBytes more, so that the client
// gets to read the refusal instead of a reset connection.
constexpr size_t kMaxDiscardBytes = 16 * EnhancerServer::kMaxBodyBytes;

Result<std::string> read_body(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
  if (req.is_multipart_form_data()) return fail("Invalid request body");
  std::string body;
  bool too_large = false;
  size_t discarded = 0;
  bool ok = reader([&](const char* data, size_t n) {
    if (!too_large && n <= EnhancerServer::kMaxBodyBytes - body.size()) {
      body.append(data, n);
      return true;
    }
    if (!too_large) {
      too_large = true;
      std::string().swap(body);
    }
    discarded += n;
    return discarded <= kMaxDiscardBytes;
  });
  // The library answers 413 itself for a declared length over its limit
  // (and discards those bytes without keeping them).
  if (too_large || res.status == 413) return fail(kTooLarge);
  if (!ok) return fail("Failed to read request body");
  return body;
}

struct SubmitRequest {
  std::string session_id;
  std::string content;
  std::optional<std::string> action;
};

struct ReEnhanceRequest {
  std::string session_id;
  std::string current_prompt;
};

// The string member `key` of `object`, or nothing when it is missing or not
// a string.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<nlohmann::json> parse_object(const std::string& body) {
  nlohmann::json value = json_depth::parse_or_discarded(body);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<SubmitRequest> parse_submit(const std::string& body) {
  auto object = parse_object(body);
  if (!object) return std::nullopt;
  auto id = string_member(*object, "sessionId");
  auto content = string_member(*object, "content");
  if (!id || !content) return std::nullopt;
  SubmitRequest request{std::move(*id), std::move(*content), std::nullopt};
  if (auto it = object->find("action"); it != object->end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    request.action = it->get<std::string>();
  }
  return request;
}

std::optional<ReEnhanceRequest> parse_re_enhance(const std::string& body) {
  auto object = parse_object(body);
  if (!object) return std::nullopt;
  auto id = string_member(*object, "sessionId");
  auto prompt = string_member(*object, "currentPrompt");
  if (!id || !prompt) return std::nullopt;
  return ReEnhanceRequest{std::move(*id), std::move(*prompt)};
}

ReviewAnswer json_response(int status, const ordered_json& body) {
  return {status, "application/json", dump(body)};
}

ReviewAnswer json_error_response(int status, std::string_view message) {
  return json_response(status, ordered_json{{"error", message}});
}

void send(const ReviewAnswer& answer, httplib::Response& res) {
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type.c_str());
}

}  // namespace

std::string_view session_status_text(SessionStatus status) {
  return status == SessionStatus::Pending ? "pending" : "completed";
}

EnhancerServer::EnhancerServer(uint16_t first_port, std::chrono::milliseconds timeout)
    : timeout_(timeout), port_(first_port), http_(std::make_unique<Listener>()) {
  install_routes();
}

EnhancerServer::~EnhancerServer() {
  {
    std::lock_guard lock(listener_mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    // stop() only acts while the library's loop runs; repeat it until the
    // listener thread has seen stopping_.
    while (!thread_done_.load()) {
      http_->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
  }
}

std::shared_ptr<EnhancerServer> EnhancerServer::shared() {
  // Deliberately never destroyed: the server lives until the process exits,
  // and exit must not wait for its connections.
  static auto* instance = new std::shared_ptr<EnhancerServer>(std::make_shared<EnhancerServer>());
  return *instance;
}

std::string EnhancerServer::base_url() const {
  return "http://localhost:" + std::to_string(port());
}

std::string EnhancerServer::session_url(const std::string& id) const {
  return base_url() + "/enhance?session=" + id;
}

void EnhancerServer::install_routes() {
  using httplib::Request;
  using httplib::Response;
  using Handled = httplib::Server::HandlerResponse;

  http_->set_default_headers({
      {"Access-Control-Allow-Origin", std::string(kCorsOrigin)},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type"},
  });
  http_->set_keep_alive_max_count(1);
  http_->set_payload_max_length(kMaxBodyBytes);

  http_->set_pre_routing_handler([this](const Request& req, Response& res) {
    std::string_view path = raw_path(req.target);
    if (req.method == "OPTIONS") {
      res.status = 200;
      return Handled::Handled;
    }
    if (req.method == "POST" && (path == "/api/submit" || path == "/api/re-enhance")) {
      return Handled::Unhandled;  // the content-reader handlers below
    }
    if (req.method == "GET" && path == "/enhance") {
      send({200, "text/html; charset=utf-8", std::string(review_page_html())}, res);
    } else if (req.method == "GET" && path == "/api/session") {
      // The library decodes the query as form pairs (plus is a blank) and
      // keeps pairs with the same key in their order.
      auto it = req.params.find("session");
      if (it == req.params.end()) {
        send(json_error_response(400, "Session ID is required"), res);
      } else {
        send(handle_session_status(it->second), res);
      }
    } else {
      send({404, "text/plain", "Not Found"}, res);
    }
    return Handled::Handled;
  });

  auto post = [this](ReviewAnswer (EnhancerServer::*handler)(const std::string&)) {
    return
        [this, handler](const Request& req, Response& res, const httplib::ContentReader& reader) {
          auto body = read_body(req, res, reader);
          if (!body) {
            send(json_error_response(400, body.error().message()), res);
            return;
          }
          send((this->*handler)(*body), res);
        };
  };
  http_->Post("/api/submit", post(&EnhancerServer::handle_submit));
  http_->Post("/api/re-enhance", post(&EnhancerServer::handle_re_enhance));

  http_->set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
    std::string what = "unknown error";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logger()->error("Error serving request: {}", what);
    send(json_error_response(500, "Internal server error"), res);
  });
}

Result<void> EnhancerServer::start() {
  {
    std::lock_guard lock(started_mutex_);
    if (started_) return {};
    started_ = true;
  }
  auto give_up = [this](std::string message) -> Result<void> {
    std::lock_guard lock(started_mutex_);
    started_ = false;
    return fail(std::move(message));
  };

  int port = port_.load();
  Bound bound;
  for (int attempt = 1;; ++attempt, ++port) {
    bound = bind_loopback(port);
    if (bound.fd >= 0) break;
    if (bound.error != EADDRINUSE) {
      return give_up("Failed to bind to port: " + std::string(std::strerror(bound.error)));
    }
    logger()->warn("Port {} is in use, trying {}", port, port + 1);
    if (attempt >= kPortAttempts || port + 1 > 65535)
      return give_up("Could not find available port");
  }
  port_.store(static_cast<uint16_t>(port));
  logger()->info("Enhancer server started: {}", base_url());

  {
    std::lock_guard lock(listener_mutex_);
    http_->adopt(bound.fd);
  }
  thread_ = std::thread([this] { serve(); });
  return {};
}

void EnhancerServer::serve() {
  while (true) {
    bool stopped = http_->listen_after_bind();
    int accept_error = errno;
    {
      std::lock_guard lock(listener_mutex_);
      http_->adopt(-1);  // the library closed it
      if (stopping_) break;
    }
    if (!stopped) logger()->error("Failed to accept connection: {}", std::strerror(accept_error));
    // Listen again on the same port, for the rest of the process.
    while (true) {
      Bound bound = bind_loopback(port_.load());
      std::unique_lock lock(listener_mutex_);
      if (stopping_) {
        if (bound.fd >= 0) ::close(bound.fd);
        thread_done_.store(true);
        return;
      }
      if (bound.fd >= 0) {
        http_->adopt(bound.fd);
        break;
      }
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  thread_done_.store(true);
}

void EnhancerServer::set_enhance_callback(EnhanceCallback callback) {
  std::unique_lock lock(callback_mutex_);
  callback_ = std::move(callback);
}

EnhancerServer::NewSession EnhancerServer::create_session(std::string enhanced_prompt,
                                                          std::string original_prompt,
                                                          std::string conversation_history,
                                                          std::vector<std::string> blob_names) {
  EnhanceSession session;
  session.id = new_uuid_v4();
  session.enhanced_prompt = std::move(enhanced_prompt);
  session.original_prompt = std::move(original_prompt);
  session.conversation_history = std::move(conversation_history);
  session.blob_names = std::move(blob_names);
  session.created_at = now_ms();
  session.status = SessionStatus::Pending;
  std::string id = session.id;
  {
    std::unique_lock lock(sessions_mutex_);
    sessions_.emplace(id, std::move(session));
  }
  std::promise<std::string> sender;
  std::future<std::string> reply = sender.get_future();
  {
    std::lock_guard lock(senders_mutex_);
    senders_.emplace(id, std::move(sender));
  }
  logger()->info("Created session: {}", id);
  return {std::move(id), std::move(reply)};
}

Result<std::string> EnhancerServer::await_decision(NewSession& session) {
  auto remove_session = [&] {
    std::unique_lock lock(sessions_mutex_);
    sessions_.erase(session.id);
  };
  if (session.reply.wait_for(timeout_) != std::future_status::ready) {
    remove_session();
    bool sender_was_here;
    {
      std::lock_guard lock(senders_mutex_);
      sender_was_here = !senders_.extract(session.id).empty();
    }
    // Without its sender here, a submit took it and has delivered by now
    // (it sends under the same lock): that decision still counts.
    if (sender_was_here) {
      logger()->error("User interaction timeout (8 minutes)");
      return fail("User interaction timeout (8 minutes)");
    }
  }
  remove_session();
  std::string decision;
  try {
    decision = session.reply.get();
  } catch (const std::future_error&) {
    return fail("Session channel closed unexpectedly");
  }
  if (decision.empty()) return fail("User cancelled the enhancement");
  return decision;
}

std::optional<EnhanceSession> EnhancerServer::find_session(const std::string& id) const {
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

ReviewAnswer EnhancerServer::handle_session_status(const std::string& session_id) const {
  ordered_json body;
  {
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return json_error_response(404, "Session not found");
    const EnhanceSession& s = it->second;
    body = ordered_json{{"enhancedPrompt", s.enhanced_prompt},
                        {"status", session_status_text(s.status)},
                        {"createdAt", s.created_at},
                        {"timeoutMs", static_cast<uint64_t>(timeout_.count())}};
  }
  return json_response(200, body);
}

ReviewAnswer EnhancerServer::handle_submit(const std::string& body) {
  auto request = parse_submit(body);
  if (!request) return json_error_response(400, "Invalid request body");

  std::string original;
  {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(request->session_id);
    if (it == sessions_.end()) return json_error_response(404, "Session not found");
    if (it->second.status != SessionStatus::Pending) {
      return json_error_response(400, "Session already completed or timed out");
    }
    it->second.status = SessionStatus::Completed;
    original = it->second.original_prompt;
  }

  auto log = logger();
  std::string decision;
  const std::string& content = request->content;
  if (request->action == "use_original" ||
      (request->action != "end_conversation" && content == kUseOriginal)) {
    log->info("User chose to use original prompt");
    decision = std::move(original);
  } else if (request->action == "end_conversation" || content == kEndConversation) {
    log->info("User chose to end conversation");
    decision = kEndConversation;
  } else {
    decision = content;
  }

  {
    std::lock_guard lock(senders_mutex_);
    auto sender = senders_.extract(request->session_id);
    if (!sender.empty()) sender.mapped().set_value(std::move(decision));
  }
  log->info("Session {} completed", request->session_id);
  return json_response(200, ordered_json{{"success", true}});
}

ReviewAnswer EnhancerServer::handle_re_enhance(const std::string& body) {
  auto request = parse_re_enhance(body);
  if (!request) return json_error_response(400, "Invalid request body");

  std::string history;
  std::vector<std::string> blob_names;
  SessionStatus status;
  {
    std::shared_lock lock(sessions_mutex_);
    auto it = sessions_.find(request->session_id);
    if (it == sessions_.end()) return json_error_response(404, "Session not found");
    history = it->second.conversation_history;
    blob_names = it->second.blob_names;
    status = it->second.status;
  }
  if (status != SessionStatus::Pending) {
    return json_error_response(400, "Session already completed or timed out");
  }

  EnhanceCallback callback;
  {
    std::shared_lock lock(callback_mutex_);
    callback = callback_;
  }
  if (!callback) return json_error_response(500, "Enhance callback not configured");

  auto log = logger();
  log->info("Re-enhancing session: {}", request->session_id);
  auto enhanced = callback(request->current_prompt, history, blob_names);
  if (!enhanced) {
    log->error("Re-enhancement failed: {}", enhanced.error().message());
    return json_error_response(500, "Enhancement failed: " + enhanced.error().message());
  }
  {
    std::unique_lock lock(sessions_mutex_);
    if (auto it = sessions_.find(request->session_id); it != sessions_.end()) {
      it->second.enhanced_prompt = *enhanced;
    }
  }
  return json_response(200, ordered_json{{"enhancedPrompt", *enhanced}});
}

}  // namespace korvo::enhancer
