/*
 * Holds the shared backend plumbing: model settings from the environment, the bearer-token check,
 * and the JSON reply and request-body helpers the route files use. BackendServer::create checks
 * the token, prepares the data directory, opens PostgreSQL when a URL is given and the SQLite file
 * in every case. It then builds the blob store, the retrieval engine and the Backend context that
 * every route installer receives. install puts the token check in the pre-routing handler, so
 * every request is authorised before any handler runs. bind, listen and stop are forwarded to the
 * HttpFront.
 */
#include "backend/backend.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "backend/faults.h"
#include "backend/pg_schema.h"
#include "backend/routes.h"
#include "base/json_depth.h"
#include "base/log.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace korvo::backend {

// An unset variable becomes an empty string, and model_target treats a blank base URL or token as
// meaning no model is configured.
ModelSettings ModelSettings::from_env() {
  ModelSettings s;
  s.base_url = strings::get_env("PROMPT_ENHANCER_BASE_URL").value_or("");
  s.token = strings::get_env("PROMPT_ENHANCER_TOKEN").value_or("");
  s.model = strings::get_env("PROMPT_ENHANCER_MODEL").value_or("");
  s.endpoint = strings::get_env("KORVO_ENHANCER_ENDPOINT").value_or("");
  return s;
}

// The "Bearer" prefix is matched without regard to case. An empty configured token matches
// nothing, so sending a bare "Bearer " cannot pass.
bool bearer_matches(std::string_view header, std::string_view token) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (token.empty() || header.size() < kPrefix.size() ||
      !strings::iequals(header.substr(0, kPrefix.size()), kPrefix)) {
    return false;
  }
  // Comparing digests keeps the time independent of where the texts differ
  // and of the given token's length.
  std::string given = sha256_hex(header.substr(kPrefix.size()));
  std::string wanted = sha256_hex(token);
  // Both values are hex digests of equal length, so comparing given.size() bytes covers the whole
  // of each.
  return CRYPTO_memcmp(given.data(), wanted.data(), given.size()) == 0;
}

void send_json(httplib::Response& res, int status, const nlohmann::json& value) {
  res.status = status;
  // The replace handler turns invalid UTF-8 in strings, for example from stored code, into U+FFFD
  // instead of letting dump throw.
  res.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  kJsonContentType);
}

void send_json_error(httplib::Response& res, int status, std::string_view message) {
  send_json(res, status, {{"error", std::string(message)}});
}

// The checks run in order: size (413), blank body (400), nesting depth (400), then parsing (400).
// Each failure writes its own response and returns nullopt, so the caller only has to return.
std::optional<nlohmann::json> read_json_body(const httplib::Request& req, httplib::Response& res,
                                             size_t max_bytes) {
  if (req.body.size() > max_bytes) {
    send_json_error(res, 413,
                    "request body too large: " + std::to_string(req.body.size()) +
                        " bytes, limit " + std::to_string(max_bytes));
    return std::nullopt;
  }
  // A body of nothing but whitespace gets its own clearer message instead of a parse error.
  if (strings::trim(req.body).empty()) {
    send_json_error(res, 400, "request body is empty; expected a JSON object");
    return std::nullopt;
  }
  // Handlers copy and write what they read, recursively: refuse deep
  // nesting before anything is built.
  if (auto at = json_depth::find_overflow(req.body)) {
    send_json_error(res, 400,
                    "request body: " + json_depth::overflow_message() + " (at byte " +
                        std::to_string(*at) + ")");
    return std::nullopt;
  }
  // The parser rejects invalid UTF-8 and unpaired surrogate escapes.
  nlohmann::json value = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    send_json_error(res, 400, "request body is not valid JSON (or not valid UTF-8)");
    return std::nullopt;
  }
  return value;
}

// A missing or null blob_names gives an empty list, which makes the agents use no stored code.
// Anything other than an array, or any element that is not a string, gets a 400. Duplicate names
// are kept as they are.
std::optional<std::vector<std::string>> read_blob_names(const nlohmann::json& body,
                                                        httplib::Response& res) {
  std::vector<std::string> names;
  auto it = body.find("blob_names");
  if (it == body.end() || it->is_null()) return names;
  if (!it->is_array()) {
    send_json_error(res, 400, "blob_names must be an array of blob names");
    return std::nullopt;
  }
  names.reserve(it->size());
  for (const auto& name : *it) {
    if (!name.is_string()) {
      send_json_error(res, 400, "blob_names must hold only strings");
      return std::nullopt;
    }
    names.push_back(name.get<std::string>());
  }
  return names;
}

void install_not_implemented(httplib::Server& server, const char* method, const char* pattern) {
  std::string endpoint = std::string(method) + " " + pattern;
  // The captured endpoint text, for example "POST /x", names the route inside the 501 body.
  auto handler = [endpoint](const httplib::Request&, httplib::Response& res) {
    send_json_error(res, 501, "not implemented yet: " + endpoint);
  };
  std::string m(method);
  if (m == "GET")
    server.Get(pattern, handler);
  else if (m == "POST")
    server.Post(pattern, handler);
  else if (m == "PUT")
    server.Put(pattern, handler);
  else if (m == "PATCH")
    server.Patch(pattern, handler);
  else if (m == "DELETE")
    server.Delete(pattern, handler);
}

// ---- BackendServer ----

std::string token_fault(std::string_view token) {
  // An empty return means the token is acceptable; create treats any other string as the failure
  // message.
  if (token.empty()) return "no token configured";
  if (token.size() < kMinTokenLength) {
    return "the token is too short: " + std::to_string(token.size()) + " characters, at least " +
           std::to_string(kMinTokenLength) + " needed";
  }
  return "";
}

namespace {

// The data directory, made 0700 when it is created here (whatever the
// umask). An existing one is left as it is (data_dir_warning tells about it).
Result<void> prepare_data_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // The error_code overloads keep these calls from throwing. Errors from create_directories are
  // not checked here, and mkdir then reports its own.
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // mkdir's mode is reduced by the umask, so the chmod that follows forces the mode to exactly
  // 0700. EEXIST is tolerated in case the directory appeared between the two steps.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("creating data directory " + dir.string() + ": " + std::strerror(errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail("setting the mode of data directory " + dir.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

// An empty result means the directory cannot be read, is not a directory, or has no group or other
// bits. Otherwise the mode is written in octal, so 0755 gives "755".
std::string data_dir_warning(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto perms = fs::status(dir, ec).permissions();
  if (ec || !fs::is_directory(dir, ec) ||
      (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) {
    return "";
  }
  char mode[8];
  // Masking with 0777 leaves out the setuid, setgid and sticky bits.
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(perms) & 0777);
  return "data directory " + dir.string() + " is open to other users (mode " + mode +
         "); chmod 700 it to keep the stored code private";
}

Result<std::unique_ptr<BackendServer>> BackendServer::create(ServerOptions options) {
  // The token is checked first, so a bad configuration fails before anything is created on disk.
  if (std::string fault = token_fault(options.token); !fault.empty()) return fail(fault);
  if (auto dir = prepare_data_dir(options.data_dir); !dir) return fail(dir.error());
  std::unique_ptr<BackendServer> s(new BackendServer());
  s->options_ = std::move(options);
  // The SQLite file lives in the data directory and is opened even when PostgreSQL is in use.
  s->database_path_ = s->options_.data_dir / "korvo-backend.sqlite3";
  if (!s->options_.database.empty()) {
    if (!is_postgres_url(s->options_.database)) {
      // The rejected URL is shown in redacted form.
      return fail("--database: expected a postgresql:// URL, got \"" +
                  redact_postgres_url(s->options_.database) + "\"");
    }
    auto pool = PgPool::open(s->options_.database);
    if (!pool) return fail(pool.error());
    s->pg_ = std::move(*pool);
    // The schema is migrated before any PostgreSQL-backed store is opened.
    if (auto migrated = migrate_postgres(*s->pg_); !migrated) return fail(migrated.error());
    // Memories and tasks exist only with PostgreSQL; otherwise Backend receives null pointers for
    // them.
    s->memories_ = MemoryStore::open(*s->pg_);
    s->tasks_ = TaskStore::open(*s->pg_);
  }
  // The data directory's SQLite file holds everything the chosen engine
  // does not.
  if (auto modes = make_database_private(s->database_path_); !modes) return fail(modes.error());
  auto db = Database::open(s->database_path_, register_retrieval_functions);
  if (!db) return fail(db.error());
  s->db_ = std::move(*db);
  // Blobs go to PostgreSQL when it is configured and to SQLite otherwise; retrieval works over
  // whichever store was chosen.
  auto blobs = s->pg_ ? BlobStore::open(*s->pg_) : BlobStore::open(*s->db_);
  if (!blobs) return fail(blobs.error());
  s->blobs_ = std::move(*blobs);
  s->retrieval_ = std::make_unique<RetrievalEngine>(*s->blobs_);
  // Backend holds references to the members built above, so the context stays valid only as long
  // as this BackendServer lives.
  s->context_.reset(new Backend{*s->db_, *s->blobs_, *s->retrieval_, s->options_.data_dir,
                                s->options_.model, s->memories_.get(), s->tasks_.get()});
  s->server_ = std::make_unique<RoutedServer>();
  s->front_ = std::make_unique<HttpFront>(*s->server_, s->options_.limits);
  // The fault injector exists only when test faults are enabled, and install checks for it.
  if (s->options_.enable_test_faults) s->faults_ = std::make_unique<FaultInjector>();
  s->install();
  return s;
}

std::string BackendServer::storage_note() const {
  // The note is empty when PostgreSQL is not in use.
  if (!pg_) return "";
  return "blobs, code retrieval, memories, Taste events and tasks in PostgreSQL " +
         pg_->display_url() + " (shared by every korvo-backend using it)";
}

BackendServer::~BackendServer() {
  // The front is stopped first so that no request is being served while the members the handlers
  // use are destroyed.
  if (front_) front_->stop();
}

void BackendServer::install() {
  httplib::Server& server = *server_;
  // The front owns the sockets and their time-outs; httplib parses and
  // routes. The keep-alive values only fill the Keep-Alive answer header.
  server.set_payload_max_length(kMaxRequestBytes);
  // The idle timeout is rounded down to whole seconds with a floor of 1, so 500 ms becomes 0 and
  // then 1.
  server.set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(options_.limits.idle_timeout).count()));
  server.set_keep_alive_max_count(1000);

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // A missing or wrong token is answered 401 and marked Handled, so no route or fault injection
    // runs.
    if (!bearer_matches(req.get_header_value("Authorization"), options_.token)) {
      korvo::log::logger("korvo_backend::server")
          ->warn("{} {}: missing or wrong bearer token", req.method, req.path);
      send_json_error(res, 401, "missing or invalid bearer token");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Faults apply only to requests that have already passed the token check.
    if (faults_) return faults_->apply(req, res);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Give every error status a JSON body: unknown paths (404), bodies over
  // the limit (413) and anything else httplib answers on its own.
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body a handler has already set, such as the one from send_json_error, is left alone.
    if (!res.body.empty()) return;
    std::string message = res.status == 404   ? "no such endpoint: " + req.method + " " + req.path
                          : res.status == 413 ? "request body too large"
                          : res.status == 400
                              ? "bad request (malformed HTTP or no Content-Length)"
                              : "request failed with status " + std::to_string(res.status);
    send_json_error(res, res.status, message);
  });

  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        // Rethrowing the exception is the only way to read what() from the exception_ptr; anything
        // that is not a std::exception keeps the "unknown exception" text.
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        korvo::log::logger("korvo_backend::server")
            ->error("{} {} failed: {}", req.method, req.path, what);
        // The exception's text is passed on to the caller in the 500 body.
        send_json_error(res, 500, "internal error: " + what);
      });

  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    korvo::log::logger("korvo_backend::server")
        ->debug("{} {} -> {} ({} bytes in, {} out)", req.method, req.path, res.status,
                req.body.size(), res.body.size());
  });

  // The fault routes are installed before the real routes.
  if (faults_) faults_->install(server);
  install_core_routes(server, *context_);
  install_memory_routes(server, *context_);
  install_task_routes(server, *context_);
  install_agent_routes(server, *context_);
  install_enhancer_routes(server, *context_);
}

// Port 0 lets the system choose a port, and the port actually bound is returned.
Result<int> BackendServer::bind(const std::string& host, int port) {
  return front_->bind(host, port);
}

void BackendServer::listen() { front_->run(); }

void BackendServer::stop() { front_->stop(); }

}  // namespace korvo::backend
