// The korvo-backend server: httplib's routing behind an event-driven front
// (http_front.h) bound to loopback by default, the bearer-token check in
// front of every endpoint, JSON helpers for route handlers, and the Backend
// context handed to every route installer. Route handlers run on the front's
// worker threads; everything reachable from Backend is safe to use from them
// concurrently.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/blob_store.h"
#include "backend/db.h"
#include "backend/http_front.h"
#include "backend/memory_store.h"
#include "backend/pg.h"
#include "backend/retrieval.h"
#include "backend/task_store.h"
#include "base/error.h"

namespace korvo::backend {

class FaultInjector;

// Where a service that rewrites text may forward to a model, read from the
// environment at start-up; every field is empty when unset.
struct ModelSettings {
  std::string base_url;  // PROMPT_ENHANCER_BASE_URL
  std::string token;     // PROMPT_ENHANCER_TOKEN
  std::string model;     // PROMPT_ENHANCER_MODEL
  std::string endpoint;  // KORVO_ENHANCER_ENDPOINT

  static ModelSettings from_env();
};

// What every route installer gets. Owned by BackendServer; outlives every
// request.
struct Backend {
  Database& db;
  BlobStore& blobs;
  RetrievalEngine& retrieval;
  std::filesystem::path data_dir;
  ModelSettings model;
  // The memory and task services' stores in the chosen engine; when null the
  // services keep their tables in `db`.
  MemoryStore* memories = nullptr;
  TaskStore* tasks = nullptr;
};

// Tokens shorter than this are refused: the token is all that keeps other
// local users (and, on a wider bind, the network) from the stored code.
inline constexpr size_t kMinTokenLength = 16;

struct ServerOptions {
  // Created 0700 if missing; holds korvo-backend.sqlite3 (0600).
  std::filesystem::path data_dir;
  std::string token;                // required, at least kMinTokenLength characters
  bool enable_test_faults = false;  // adds the /__test/faults control
  ModelSettings model;
  FrontLimits limits;
  // A "postgresql://" URL: keep blobs and their index, memories, Taste
  // events, task groups and tasks in that database, which several backends
  // may share.
  std::string database;
};

// Why `token` cannot serve as the bearer token ("" when it can).
std::string token_fault(std::string_view token);

// A warning when `dir` exists and other users may enter or read it ("" when
// it is private or missing). Such a directory is left as it is: it may be one
// the operator shares on purpose.
std::string data_dir_warning(const std::filesystem::path& dir);

// Body limits. httplib refuses larger bodies with 413 before any handler runs.
inline constexpr size_t kMaxRequestBytes = 64u << 20;  // retrieval lists up to ~1M names
inline constexpr size_t kDefaultMaxBodyBytes = 16u << 20;

class BackendServer {
 public:
  static Result<std::unique_ptr<BackendServer>> create(ServerOptions options);
  ~BackendServer();

  // Binds the listening socket; port 0 picks a free one. Gives the port.
  Result<int> bind(const std::string& host, int port);
  // Serves until stop(); call after bind(), from any one thread.
  void listen();
  void stop();

  httplib::Server& http() { return *server_; }
  const std::filesystem::path& database_path() const { return database_path_; }
  // Where each kind of data is kept, for the start-up log; "" when all of it
  // is in the data directory's SQLite file.
  std::string storage_note() const;
  Backend& context() { return *context_; }

 private:
  BackendServer() = default;
  void install();

  ServerOptions options_;
  std::unique_ptr<PgPool> pg_;
  std::unique_ptr<MemoryStore> memories_;
  std::unique_ptr<TaskStore> tasks_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<BlobStore> blobs_;
  std::unique_ptr<RetrievalEngine> retrieval_;
  std::unique_ptr<Backend> context_;
  std::unique_ptr<FaultInjector> faults_;
  std::unique_ptr<RoutedServer> server_;
  std::unique_ptr<HttpFront> front_;
  std::filesystem::path database_path_;
};

// Whether `header` is "Bearer <token>" for `token`, compared in constant time.
bool bearer_matches(std::string_view header, std::string_view token);

// Writes {"error": message} with `status`.
void send_json_error(httplib::Response& res, int status, std::string_view message);
// The content type of JSON answers. With its charset parameter the server
// library leaves the body uncompressed: on loopback, compressing (Brotli at
// its slowest setting when the client accepts it) costs far more time than
// the bytes it saves.
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// Writes the JSON value with `status` and kJsonContentType.
void send_json(httplib::Response& res, int status, const nlohmann::json& value);

// Parses the request body as a JSON value. On failure (empty or malformed
// body, invalid UTF-8, more than `max_bytes`) it writes a 400 or 413 JSON
// error to `res` and gives nullopt.
std::optional<nlohmann::json> read_json_body(const httplib::Request& req, httplib::Response& res,
                                             size_t max_bytes = kDefaultMaxBodyBytes);

// The caller's project, as the body's "blob_names": the only stored blobs a
// request may draw code from. A missing or null key gives an empty list (no
// stored code at all); anything but an array of strings writes a 400 to `res`
// and gives nullopt.
std::optional<std::vector<std::string>> read_blob_names(const nlohmann::json& body,
                                                        httplib::Response& res);

}  // namespace korvo::backend
