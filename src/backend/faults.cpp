/*
 * Runs a per-path queue of test faults. The handlers that install registers add, clear and report
 * rules in a map guarded by one mutex. For each request, apply calls take, which counts the path
 * and uses one unit of that path's front rule. The fault it gets may first delay the request, then
 * answer with an error status or broken JSON, shut the socket with no answer, or let normal
 * handling go on.
 */
#include "backend/faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "backend/backend.h"
#include "base/log.h"

namespace korvo::backend {
namespace {

// Gives the port in host byte order for IPv4 and IPv6, and -1 for any other family, so a non-IP
// socket never matches a real port.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// httplib does not hand the socket to handlers; find it among this
// process's descriptors by its two port numbers and shut it down, so the
// client sees the connection close with no answer at all. httplib then fails
// to write and closes the descriptor itself.
bool shutdown_connection(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool done = false;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips names that are not plain numbers, such as "." and "..", and the descriptor that
    // opendir itself holds open for this listing.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st{};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // getpeername fails on listening or unconnected sockets, so those are passed over here.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    // Both ports must match: for example, local 8080 with remote 51234 picks out the one accepted
    // connection the request came in on.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      done = true;
      break;
    }
  }
  closedir(dir);
  return done;
}

std::optional<Fault::Action> parse_action(const std::string& text) {
  if (text == "status") return Fault::Action::Status;
  if (text == "malformed") return Fault::Action::Malformed;
  if (text == "drop") return Fault::Action::Drop;
  if (text == "delay") return Fault::Action::Delay;
  return std::nullopt;
}

}  // namespace

// Counts every request path, including those with no rule; this is what GET reports under
// "requests". With a rule of count 3, the first two calls bring remaining down to 1, and the third
// pops the rule. An emptied queue is erased, so rules_ holds only paths that still have pending
// rules.
std::optional<Fault> FaultInjector::take(const std::string& path) {
  std::lock_guard lock(mu_);
  ++seen_[path];
  auto it = rules_.find(path);
  if (it == rules_.end() || it->second.empty()) return std::nullopt;
  Rule& rule = it->second.front();
  Fault fault = rule.fault;
  if (--rule.remaining <= 0) it->second.pop_front();
  if (it->second.empty()) rules_.erase(it);
  return fault;
}

httplib::Server::HandlerResponse FaultInjector::apply(const httplib::Request& req,
                                                      httplib::Response& res) {
  using HR = httplib::Server::HandlerResponse;
  // The control endpoint is never faulted, even if a rule for its path was queued, so tests can
  // always inspect or clear rules.
  if (req.path == "/__test/faults") return HR::Unhandled;
  auto fault = take(req.path);
  if (!fault) return HR::Unhandled;
  auto log = korvo::log::logger("korvo_backend::faults");
  log->info("injecting fault into {} {}", req.method, req.path);
  // The wait happens before any action and holds this request's thread for up to 600000 ms.
  if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  // An answer given here leaves the request's body unread, so the connection
  // cannot carry another request: close it after the answer.
  if (fault->action != Fault::Action::Delay) res.set_header("Connection", "close");
  switch (fault->action) {
    case Fault::Action::Delay:
      // Returning Unhandled lets the request go on to its normal handler once the delay is over.
      return HR::Unhandled;
    case Fault::Action::Status:
      if (fault->body) {
        res.set_content(*fault->body, "application/json");
        res.status = fault->status;
      } else {
        send_json_error(res, fault->status, "injected fault");
      }
      if (!fault->retry_after.empty()) res.set_header("Retry-After", fault->retry_after);
      return HR::Handled;
    case Fault::Action::Malformed:
      res.status = 200;
      // With no "body" given, the default is truncated JSON, so clients get a parse error on a 200
      // answer.
      res.set_content(fault->body.value_or(R"({"blob_names": ["trunc)"), "application/json");
      return HR::Handled;
    case Fault::Action::Drop:
      // If the socket is found, the response is left empty; httplib's write then fails on the
      // shut-down socket.
      if (!shutdown_connection(req.local_port, req.remote_port)) {
        log->warn("could not find the connection to drop; answering 500 instead");
        send_json_error(res, 500, "injected fault: connection not found");
      }
      return HR::Handled;
  }
  return HR::Unhandled;
}

void FaultInjector::install(httplib::Server& server) {
  server.Post("/__test/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = read_json_body(req, res);
    if (!body) return;
    if (!body->is_object()) return send_json_error(res, 400, "fault rule must be a JSON object");
    const auto& j = *body;
    auto str = [&](const char* key) -> std::optional<std::string> {
      auto it = j.find(key);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto path = str("path");
    // take matches req.path exactly, so a path that does not begin with '/' could never match and
    // is refused.
    if (!path || path->empty() || (*path)[0] != '/') {
      return send_json_error(res, 400, "fault rule needs \"path\", an endpoint path");
    }
    auto action_text = str("action");
    auto action = action_text ? parse_action(*action_text) : std::nullopt;
    if (!action) {
      return send_json_error(res, 400,
                             "fault rule needs \"action\": status, malformed, drop or delay");
    }
    Rule rule;
    rule.fault.action = *action;
    if (auto it = j.find("count"); it != j.end()) {
      if (!it->is_number_integer() || it->get<int64_t>() < 1) {
        return send_json_error(res, 400, "\"count\" must be an integer >= 1");
      }
      rule.remaining = it->get<int64_t>();
    }
    if (auto it = j.find("delay_ms"); it != j.end()) {
      if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > 600000) {
        return send_json_error(res, 400, "\"delay_ms\" must be an integer from 0 to 600000");
      }
      rule.fault.delay = std::chrono::milliseconds(it->get<int64_t>());
    }
    // "status" is required only for the status action; other actions keep status 0, which is never
    // sent.
    if (*action == Fault::Action::Status) {
      auto it = j.find("status");
      if (it == j.end() || !it->is_number_integer() || it->get<int64_t>() < 400 ||
          it->get<int64_t>() > 599) {
        return send_json_error(res, 400, "\"status\" must be an integer from 400 to 599");
      }
      rule.fault.status = it->get<int>();
    }
    // An integer such as 7 becomes "7". The value is sent as-is as a header, so a CR or LF would
    // break it into extra header lines.
    if (auto it = j.find("retry_after"); it != j.end()) {
      if (it->is_string()) {
        rule.fault.retry_after = it->get<std::string>();
      } else if (it->is_number_integer()) {
        rule.fault.retry_after = std::to_string(it->get<int64_t>());
      } else {
        return send_json_error(res, 400, "\"retry_after\" must be a string or an integer");
      }
      if (rule.fault.retry_after.find_first_of("\r\n") != std::string::npos) {
        return send_json_error(res, 400, "\"retry_after\" must not contain line breaks");
      }
    }
    // A "body" that is not a string is ignored rather than refused.
    if (auto b = str("body")) rule.fault.body = *b;
    size_t pending = 0;
    {
      std::lock_guard lock(mu_);
      // operator[] creates the path's queue on first use; "queued" counts rules in that queue, not
      // their remaining units.
      auto& queue = rules_[*path];
      queue.push_back(std::move(rule));
      pending = queue.size();
    }
    send_json(res, 200, {{"queued", pending}});
  });

  server.Delete("/__test/faults", [this](const httplib::Request&, httplib::Response& res) {
    size_t n = 0;
    {
      std::lock_guard lock(mu_);
      // Counts rules, not remaining units; the per-path request counts in seen_ stay as they are.
      for (auto& [_, queue] : rules_) n += queue.size();
      rules_.clear();
    }
    send_json(res, 200, {{"cleared", n}});
  });

  server.Get("/__test/faults", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json pending = nlohmann::json::object();
    nlohmann::json requests = nlohmann::json::object();
    {
      std::lock_guard lock(mu_);
      for (const auto& [path, queue] : rules_) {
        int64_t n = 0;
        // Sums remaining units across rules: two rules with counts 2 and 1 give 3 here, while POST
        // reported "queued" as 2.
        for (const auto& rule : queue) n += rule.remaining;
        pending[path] = n;
      }
      for (const auto& [path, n] : seen_) requests[path] = n;
    }
    send_json(res, 200, {{"pending", pending}, {"requests", requests}});
  });
}

}  // namespace korvo::backend
