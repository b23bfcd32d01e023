// korvo-backend over real loopback HTTP with a real SQLite file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "backend/pg_test_support.h"
#include "backend/test_support.h"
#include "base/utf8.h"

namespace korvo::backend {
namespace {

using ::testing::HasSubstr;
using testing::kToken;
using testing::RunningServer;
using testing::TempDir;
using json = nlohmann::json;

// Builds {"blobs": [{"path", "content"}, ...]} in the given order, keeping duplicates, because the
// server answers blob_names by position and several tests compare them index by index against the
// same list.
std::string upload_body(const std::vector<std::pair<std::string, std::string>>& blobs) {
  json arr = json::array();
  for (const auto& [p, c] : blobs) arr.push_back({{"path", p}, {"content", c}});
  return json{{"blobs", arr}}.dump();
}

// Builds a retrieval request with every field present: a null checkpoint_id, the given names as
// added_blobs and an empty deleted_blobs. Tests that need another shape parse this result and edit
// single fields. The max_output_length default of 0 is the case the output-limit test expects to
// fall back to kDefaultMaxOutputChars.
std::string retrieval_body(const std::string& query, const std::vector<std::string>& names,
                           int max_output_length = 0) {
  return json{
      {"information_request", query},
      {"blobs",
       {{"checkpoint_id", nullptr}, {"added_blobs", names}, {"deleted_blobs", json::array()}}},
      {"dialog", json::array()},
      {"max_output_length", max_output_length},
      {"disable_codebase_retrieval", false},
      {"enable_commit_retrieval", false}}
      .dump();
}

// Uploads and retrieval run on both storage engines.
class ServerOnEngines : public ::testing::TestWithParam<testing::Engine> {
 protected:
  // Postgres instances are gated by KORVO_REQUIRE_POSTGRES before the test body runs, while SQLite
  // instances always run.
  void SetUp() override {
    if (GetParam() == testing::Engine::kPostgres) KORVO_REQUIRE_POSTGRES();
  }
  // Declared before database_, so it is built first. Each test gets a new directory and a new
  // database, so stored blob counts start at zero.
  TempDir dir_;
  testing::TestDatabase database_{GetParam()};
};

// The cases cover a missing header, an empty header, a malformed header and a wrong scheme. A
// prefix of the token and the token with one extra character must both fail, so the match is on
// the whole token. The body is an empty blobs array, so the accepted cases answer {"blob_names":
// []}.
TEST(Server, EveryEndpointNeedsTheBearerToken) {
  TempDir dir;
  RunningServer server(dir.path());
  struct Case {
    const char* authorization;  // nullptr: no header
    int status;
  } cases[] = {
      {nullptr, 401},
      {"", 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {"Bearer wrong", 401},
      {"Basic dGVzdC10b2tlbi01ZjFl", 401},
      {"Bearer test-token-5f1e-012", 401},    // a prefix of the token
      {"Bearer test-token-5f1e-01233", 401},  // the token plus one character
      {"Bearer test-token-5f1e-0123", 200},
      {"bearer test-token-5f1e-0123", 200},  // the scheme is case-insensitive (RFC 7235)
  };
  // Each case builds its own client, so no state from an earlier case can carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "(none)");
    httplib::Client client("127.0.0.1", server.port());
    httplib::Headers headers;
    // nullptr leaves the header out entirely, which is a different case from the empty-string
    // header.
    if (c.authorization) headers.emplace("Authorization", c.authorization);
    auto res = client.Post("/batch-upload", headers, R"({"blobs": []})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Parsing without exceptions yields a discarded value on bad JSON. A non-JSON answer then
    // fails the comparison instead of throwing.
    auto body = json::parse(res->body, nullptr, false);
    if (c.status == 401) {
      EXPECT_EQ(body, json({{"error", "missing or invalid bearer token"}}));
    } else {
      EXPECT_EQ(body, json({{"blob_names", json::array()}}));
    }
  }
  // Without the token an unknown path is 401 too, so nothing about the
  // server leaks; with it, 404 with a JSON error.
  auto anon = httplib::Client("127.0.0.1", server.port()).Get("/nowhere");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  // The helper's client is authorised, since the same path that gave 401 anonymously now reaches
  // routing and gets 404.
  auto known = server.client()->Get("/nowhere");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->status, 404);
  EXPECT_EQ(json::parse(known->body)["error"], "no such endpoint: GET /nowhere");
}

// Every malformed upload must get a JSON error containing the expected text, and the store must
// still be empty afterwards. The "path number" case has a valid blobs[0] before the bad blobs[1],
// so validation of the whole request has to finish before anything is written.
TEST_P(ServerOnEngines, BadUploadsGetAClearErrorAndStoreNothing) {
  RunningServer server(dir_.path(), FrontLimits{}, false, database_.url());
  // Builds 10001 identical blobs, one over the limit named in the error. Each item except the
  // first gets a leading comma.
  std::string many = R"({"blobs": [)";
  for (int i = 0; i < 10001; ++i)
    many += std::string(i ? "," : "") + R"({"path":"p","content":""})";
  many += "]}";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"empty", "", 400, "request body is empty"},
      {"not json", "blobs please", 400, "not valid JSON"},
      {"truncated", R"({"blobs": [{"path": "a", "content": "b"})", 400, "not valid JSON"},
      {"trailing garbage", R"({"blobs": []} x)", 400, "not valid JSON"},
      {"array body", "[]", 400, "must be a JSON object"},
      {"no blobs", "{}", 400, "\"blobs\" must be an array"},
      {"blobs object", R"({"blobs": {}})", 400, "\"blobs\" must be an array"},
      {"repeated key, last counts", R"({"blobs": [], "blobs": {}})", 400,
       "\"blobs\" must be an array"},
      {"repeated path, last counts", R"({"blobs": [{"path": "a", "path": "", "content": ""}]})",
       400, "blobs[0].path must be a non-empty string"},
      {"item not object", R"({"blobs": [1]})", 400, "blobs[0] must be an object"},
      {"path number", R"({"blobs": [{"path": "ok", "content": ""}, {"path": 1, "content": "x"}]})",
       400, "blobs[1].path must be a non-empty string"},
      {"path empty", R"({"blobs": [{"path": "", "content": "x"}]})", 400,
       "blobs[0].path must be a non-empty string"},
      {"path too long", upload_body({{std::string(5000, 'p'), "x"}}), 400,
       "blobs[0].path is longer than 4096 bytes"},
      {"content missing", R"({"blobs": [{"path": "a"}]})", 400,
       "blobs[0].content must be a string"},
      {"content null", R"({"blobs": [{"path": "a", "content": null}]})", 400,
       "blobs[0].content must be a string"},
      {"content array", R"({"blobs": [{"path": "a", "content": ["x"]}]})", 400,
       "blobs[0].content must be a string"},
      {"invalid utf-8", "{\"blobs\": [{\"path\": \"a\", \"content\": \"\xff\xfe\"}]}", 400,
       "not valid JSON (or not valid UTF-8)"},
      {"overlong utf-8", "{\"blobs\": [{\"path\": \"a\", \"content\": \"\xc0\xaf\"}]}", 400,
       "not valid UTF-8"},
      {"lone surrogate", R"({"blobs": [{"path": "a", "content": "\ud800"}]})", 400,
       "not valid JSON"},
      {"too many blobs", many, 400, "too many blobs in one upload: 10001, limit 10000"},
      {"huge body",
       R"({"blobs": [{"path": "big.txt", "content": ")" + std::string(kDefaultMaxBodyBytes, 'x') +
           R"("}]})",
       413, "request body too large"},
  };
  // The repeated-key cases show the parser keeps the last value of a duplicate key. The "huge
  // body" case pads content to kDefaultMaxBodyBytes, so the JSON around it pushes the body over
  // the limit and yields 413 instead of 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = server.post("/batch-upload", c.body);
    EXPECT_EQ(status, c.status);
    // Asserted rather than expected, because value() on a non-object would throw.
    ASSERT_TRUE(body.is_object()) << "error answers are JSON";
    EXPECT_THAT(body.value("error", ""), HasSubstr(c.error));
  }
  // Zero blobs even after cases whose leading items were valid, so a rejected upload stores none
  // of its items.
  EXPECT_EQ(server.server().context().blobs.size(), 0u);
}

// The body is kMaxRequestBytes + 1 spaces. The 413 shows the size check runs before JSON parsing,
// and its answer is still a JSON error.
TEST(Server, BodiesOverTheServerLimitGetAJsonError) {
  TempDir dir;
  RunningServer server(dir.path());
  auto res = server.client()->Post("/agents/codebase-retrieval",
                                   std::string(kMaxRequestBytes + 1, ' '), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(json::parse(res->body, nullptr, false), json({{"error", "request body too large"}}));
}

// The path and content look like SQL statements. The test checks that they are stored and returned
// as plain text and that the tables survive.
TEST_P(ServerOnEngines, UploadThenRetrieveKeepsSqlLookingTextVerbatim) {
  RunningServer server(dir_.path(), FrontLimits{}, false, database_.url());
  const std::string path = "db/migrate'; DROP TABLE blobs;--.sql";
  const std::string content =
      "-- drop_everything\nDELETE FROM blobs WHERE 1=1; SELECT * FROM blob_fts;\n";
  auto [status, body] = server.post("/batch-upload", upload_body({{path, content}}));
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["blob_names"].size(), 1u);
  std::string name = body["blob_names"][0];
  // A name computed on the client with blob_name equals the server's, so a name depends only on
  // the path and the content.
  EXPECT_EQ(name, blob_name(path, content));

  auto [rstatus, rbody] =
      server.post("/agents/codebase-retrieval", retrieval_body("drop everything", {name}));
  ASSERT_EQ(rstatus, 200);
  EXPECT_EQ(rbody["formatted_retrieval"],
            "Path: " + path + " (lines 1-2)\n" + content.substr(0, content.size() - 1));
  // And the store still works.
  auto [again, _] = server.post("/batch-upload", upload_body({{"x", "y"}}));
  EXPECT_EQ(again, 200);
  EXPECT_EQ(server.server().context().blobs.size(), 2u);
}

// Six threads upload the same 40 shared files concurrently, each in a different order. Every
// answer must list names in that thread's own request order.
TEST_P(ServerOnEngines, ConcurrentUploadsAnswerInRequestOrder) {
  RunningServer server(dir_.path(), FrontLimits{}, false, database_.url());
  constexpr int kClients = 6, kShared = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::string, std::string>> blobs;
      for (int i = 0; i < kShared; ++i) {
        // 11 and 40 share no factor, so for each t the map i -> k is a permutation of 0..39. For
        // example t = 1 gives k = 7, 18, 29, 0, ... Every thread therefore sends all 40 shared
        // files.
        int k = (i * 11 + t * 7) % kShared;
        blobs.emplace_back("lib/f" + std::to_string(k) + ".py",
                           "def f" + std::to_string(k) + "(): pass\n");
      }
      blobs.emplace_back("mine/" + std::to_string(t) + ".py", "x = 1\n");
      // The answer must still hold one name per item, 42 in all, even with a repeat inside one
      // request.
      blobs.push_back(blobs.front());  // the same blob twice in one request
      auto [status, body] = server.post("/batch-upload", upload_body(blobs));
      ASSERT_EQ(status, 200);
      ASSERT_EQ(body["blob_names"].size(), blobs.size());
      for (size_t i = 0; i < blobs.size(); ++i) {
        EXPECT_EQ(body["blob_names"][i], blob_name(blobs[i].first, blobs[i].second));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 40 shared blobs plus 6 per-thread blobs make 46. Repeats across threads and within a request
  // are stored once.
  EXPECT_EQ(server.server().context().blobs.size(), static_cast<size_t>(kShared + kClients));
}

// Each bad body must get 400 and exactly this error text. A truncated UTF-8 sequence ("caf" plus a
// lead byte) and an invalid "\x" escape both report the combined JSON-or-UTF-8 message.
TEST_P(ServerOnEngines, RetrievalValidatesItsBody) {
  RunningServer server(dir_.path(), FrontLimits{}, false, database_.url());
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{}", "\"information_request\" must be a string"},
      {R"({"information_request": 5})", "\"information_request\" must be a string"},
      {R"({"information_request": "q", "blobs": []})", "\"blobs\" must be an object"},
      {R"({"information_request": "q", "blobs": {"added_blobs": "abc"}})",
       "blobs.added_blobs must be an array of strings"},
      {R"({"information_request": "q", "blobs": {"added_blobs": ["a", 1]}})",
       "blobs.added_blobs must be an array of strings"},
      {R"({"information_request": "q", "blobs": {"deleted_blobs": {}}})",
       "blobs.deleted_blobs must be an array of strings"},
      {R"({"information_request": "q", "max_output_length": "10"})",
       "\"max_output_length\" must be an integer"},
      {R"({"information_request": "q", "max_output_length": 1.5})",
       "\"max_output_length\" must be an integer"},
      {R"({"information_request": "q", "disable_codebase_retrieval": 1})",
       "\"disable_codebase_retrieval\" must be a boolean"},
      // A later bad value of a repeated key still counts.
      {R"({"information_request": "q", "information_request": null})",
       "\"information_request\" must be a string"},
      {"[]", "request body must be a JSON object"},
      {R"({"information_request": "q")", "request body is not valid JSON (or not valid UTF-8)"},
      {R"({"information_request": "q"} {})", "request body is not valid JSON (or not valid UTF-8)"},
      {"{\"information_request\": \"caf\xC3\"}",
       "request body is not valid JSON (or not valid UTF-8)"},
      {R"({"information_request": "q\x"})", "request body is not valid JSON (or not valid UTF-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto [status, body] = server.post("/agents/codebase-retrieval", c.body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body.value("error", ""), c.error);
  }
}

TEST_P(ServerOnEngines, RetrievalOutputLimitAndEmptyResults) {
  RunningServer server(dir_.path(), FrontLimits{}, false, database_.url());
  // Many matching files, far more text than 20000 characters.
  std::vector<std::pair<std::string, std::string>> blobs;
  // Every line matches the query. Each line is 27 or 28 bytes, so the 40 lines come to 1110 bytes
  // per file, about 66,600 bytes over 60 files, far past every limit tried below.
  for (int f = 0; f < 60; ++f) {
    std::string content;
    for (int l = 0; l < 40; ++l) content += "widget_cache lookup step " + std::to_string(l) + "\n";
    blobs.emplace_back("src/w" + std::to_string(f) + ".c", content);
  }
  auto [status, body] = server.post("/batch-upload", upload_body(blobs));
  ASSERT_EQ(status, 200);
  std::vector<std::string> names = body["blob_names"];

  struct Case {
    int max_output_length;
    size_t limit;
  } cases[] = {{0, kDefaultMaxOutputChars}, {-5, kDefaultMaxOutputChars}, {500, 500}, {90, 90}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_output_length);
    auto [s, b] = server.post("/agents/codebase-retrieval",
                              retrieval_body("widget cache", names, c.max_output_length));
    ASSERT_EQ(s, 200);
    std::string text = b["formatted_retrieval"];
    // utf8::length counts characters, not bytes, so the limit is in characters.
    EXPECT_LE(utf8::length(text), c.limit);
    // Integer arithmetic: a limit of 500 needs more than 400 characters, and a limit of 90 needs
    // more than 72.
    EXPECT_GT(utf8::length(text), c.limit * 8 / 10) << "the budget is mostly used";
    // Even under the 90-character limit the text opens with a path header, so truncation keeps the
    // start of the first hit.
    EXPECT_TRUE(text.starts_with("Path: src/w"));
  }

  // A client that accepts compressed answers still gets plain JSON: on
  // loopback compressing costs more time than it saves.
  {
    auto client = server.client();
    // The client offers brotli, gzip and deflate. The answer must still carry no Content-Encoding
    // and keep the utf-8 JSON content type.
    auto res =
        client->Post("/agents/codebase-retrieval", {{"Accept-Encoding", "br, gzip, deflate"}},
                     retrieval_body("widget cache", names), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding")) << res->get_header_value("Content-Encoding");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(json::parse(res->body)["formatted_retrieval"].get<std::string>().empty());
  }

  // A limit beyond the signed 64-bit range is no limit, not an error.
  {
    json req = json::parse(retrieval_body("widget cache", names));
    // UINT64_MAX is stored as an unsigned JSON number beyond int64. It must be read as "no limit",
    // so the text exceeds the default.
    req["max_output_length"] = UINT64_MAX;
    auto [s, b] = server.post("/agents/codebase-retrieval", req.dump());
    ASSERT_EQ(s, 200);
    EXPECT_GT(utf8::length(b["formatted_retrieval"].get<std::string>()), kDefaultMaxOutputChars);
  }

  // Unknown names only, no match, or retrieval disabled: an empty text.
  std::vector<std::string> unknown = {std::string(64, '0'), "zz"};
  struct EmptyCase {
    std::string body;
    json missing;
  } empty_cases[] = {
      {retrieval_body("widget cache", unknown), unknown},
      {retrieval_body("nonexistentterm", names), json::array()},
      {retrieval_body("", names), json::array()},
      {json{{"information_request", "widget"},
            {"blobs", {{"added_blobs", names}}},
            {"disable_codebase_retrieval", true}}
           .dump(),
       json::array()},
      {R"({"information_request": "widget"})", json::array()},
  };
  for (const auto& c : empty_cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto [s, b] = server.post("/agents/codebase-retrieval", c.body);
    ASSERT_EQ(s, 200);
    EXPECT_EQ(b, json({{"formatted_retrieval", ""}, {"missing_blobs", c.missing}}));
  }
}

// missing_blobs lists added names the store does not hold: in first-listed order, once each,
// leaving out names also in deleted_blobs. Malformed names ("short", the uppercase one) come after
// the well-formed ones, so the last case expects gone1, short, upper.
TEST_P(ServerOnEngines, RetrievalNamesTheListedBlobsItDoesNotHold) {
  RunningServer server(dir_.path(), FrontLimits{}, false, database_.url());
  auto [status, body] =
      server.post("/batch-upload",
                  upload_body({{"src/a.c", "int alpha_widget;\n"}, {"src/b.c", "int beta;\n"}}));
  ASSERT_EQ(status, 200);
  std::string a = body["blob_names"][0], b = body["blob_names"][1];
  std::string gone1 = blob_name("src/gone.c", "1"), gone2 = blob_name("src/gone.c", "2");
  std::string dropped = blob_name("src/dropped.c", "x");
  std::string upper(64, 'A');  // not a name korvod writes: nothing stores it
  struct Case {
    const char* what;
    std::vector<std::string> added;
    std::vector<std::string> deleted;
    json missing;
  } cases[] = {
      {"all held", {a, b}, {}, json::array()},
      {"none listed", {}, {}, json::array()},
      {"listing order, each once", {gone2, a, gone1, gone2, b}, {}, json{gone2, gone1}},
      {"a deleted name is not wanted back", {gone1, dropped, a}, {dropped}, json{gone1}},
      {"malformed names after the rest",
       {"short", a, upper, gone1},
       {},
       json{gone1, "short", upper}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json req = json::parse(retrieval_body("alpha widget", c.added));
    // retrieval_body always sends an empty deleted_blobs, so the list is put in after parsing.
    req["blobs"]["deleted_blobs"] = c.deleted;
    auto [s, r] = server.post("/agents/codebase-retrieval", req.dump());
    ASSERT_EQ(s, 200);
    EXPECT_EQ(r["missing_blobs"], c.missing);
    // What is held is still searched.
    bool lists_a = std::find(c.added.begin(), c.added.end(), a) != c.added.end();
    EXPECT_EQ(r["formatted_retrieval"].get<std::string>().starts_with("Path: src/a.c"), lists_a);
  }

  // A fresh store (wiped, or another backend) holds none of them.
  TempDir other_dir;
  testing::TestDatabase other_database(GetParam());
  RunningServer other(other_dir.path(), FrontLimits{}, false, other_database.url());
  auto [s, r] = other.post("/agents/codebase-retrieval", retrieval_body("alpha widget", {a, b}));
  ASSERT_EQ(s, 200);
  EXPECT_EQ(r, json({{"formatted_retrieval", ""}, {"missing_blobs", json{a, b}}}));
}

// Runs every ServerOnEngines test once per engine, named by testing::engine_name.
INSTANTIATE_TEST_SUITE_P(Engines, ServerOnEngines,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::engine_name);

// ---- test faults ----

TEST(Faults, ControlIsAbsentWithoutTheOption) {
  TempDir dir;
  // With the fault option off, the control path is 404, and the drop rule it was given has no
  // effect on the next upload.
  RunningServer server(dir.path(), /*faults=*/false);
  auto [status, body] =
      server.post("/__test/faults", R"({"path": "/batch-upload", "action": "drop"})");
  EXPECT_EQ(status, 404);
  auto [ok, _] = server.post("/batch-upload", R"({"blobs": []})");
  EXPECT_EQ(ok, 200);
}

TEST(Faults, StatusWithRetryAfterForTheNextNAnswersOfOneEndpoint) {
  TempDir dir;
  RunningServer server(dir.path(), /*faults=*/true);
  // One rule answering 429 with Retry-After 7 for the next two uploads. "queued" counts the rules
  // accepted.
  auto [qs, qb] = server.post(
      "/__test/faults",
      R"({"path": "/batch-upload", "action": "status", "status": 429, "retry_after": "7", "count": 2})");
  ASSERT_EQ(qs, 200);
  EXPECT_EQ(qb, json({{"queued", 1}}));
  auto client = server.client();
  // Another endpoint is untouched.
  auto other = client->Post("/agents/codebase-retrieval", R"({"information_request": "x"})",
                            "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  for (int i = 0; i < 2; ++i) {
    auto res = client->Post("/batch-upload", R"({"blobs": []})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->get_header_value("Retry-After"), "7");
    EXPECT_TRUE(json::parse(res->body).contains("error"));
  }
  auto res = client->Post("/batch-upload", R"({"blobs": []})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // After its count runs out the rule is no longer pending. The request counts include the two
  // faulted answers (3 uploads, 1 retrieval), while calls to the control path are not counted.
  auto state = client->Get("/__test/faults");
  ASSERT_TRUE(state);
  EXPECT_EQ(json::parse(state->body),
            json({{"pending", json::object()},
                  {"requests", {{"/batch-upload", 3}, {"/agents/codebase-retrieval", 1}}}}));
}

TEST(Faults, MalformedDropDelayAndClear) {
  TempDir dir;
  RunningServer server(dir.path(), /*faults=*/true);
  auto queue = [&](const std::string& rule) {
    auto [s, b] = server.post("/__test/faults", rule);
    ASSERT_EQ(s, 200) << b.dump();
  };
  auto client = server.client();
  auto upload = [&] {
    return client->Post("/batch-upload", R"({"blobs": []})", "application/json");
  };

  // A malformed rule without a body answers 200 with text that does not parse as JSON. With "body"
  // set, that exact text is sent instead.
  queue(R"({"path": "/batch-upload", "action": "malformed"})");
  auto malformed = upload();
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 200);
  EXPECT_TRUE(json::parse(malformed->body, nullptr, false).is_discarded());

  queue(R"({"path": "/batch-upload", "action": "malformed", "body": "{}"})");
  auto empty = upload();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{}");

  // Each rule here sets no count and is spent on one answer: after the dropped connection, the
  // next upload through a new client succeeds.
  queue(R"({"path": "/batch-upload", "action": "drop"})");
  auto dropped = upload();
  EXPECT_FALSE(dropped) << "the connection closes without an answer";
  auto after = server.client()->Post("/batch-upload", R"({"blobs": []})", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  // The wait is timed around the whole request. It must last at least 300 ms and still end in the
  // normal empty-upload answer.
  queue(R"({"path": "/batch-upload", "action": "delay", "delay_ms": 300})");
  auto start = std::chrono::steady_clock::now();
  auto delayed = server.client()->Post("/batch-upload", R"({"blobs": []})", "application/json");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(delayed);
  EXPECT_EQ(delayed->status, 200);
  EXPECT_EQ(json::parse(delayed->body), json({{"blob_names", json::array()}}));
  EXPECT_GE(waited, std::chrono::milliseconds(300));

  // DELETE removes pending rules and reports how many. The 503 rule meant for five answers never
  // fires.
  queue(R"({"path": "/batch-upload", "action": "status", "status": 503, "count": 5})");
  auto cleared = client->Delete("/__test/faults");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(json::parse(cleared->body), json({{"cleared", 1}}));
  auto normal = server.client()->Post("/batch-upload", R"({"blobs": []})", "application/json");
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->status, 200);
}

TEST(Faults, BadRulesAreRefused) {
  TempDir dir;
  RunningServer server(dir.path(), /*faults=*/true);
  // Refused rules: a non-object body, a missing path, a path without a leading slash, a missing
  // action, an unknown action, a status action without a status, status 200, a count of 0, a
  // negative delay, and a Retry-After value containing CR LF.
  for (
      const char* rule : {
          R"([])",
          R"({"action": "drop"})",
          R"({"path": "batch-upload", "action": "drop"})",
          R"({"path": "/batch-upload"})",
          R"({"path": "/batch-upload", "action": "explode"})",
          R"({"path": "/batch-upload", "action": "status"})",
          R"({"path": "/batch-upload", "action": "status", "status": 200})",
          R"({"path": "/batch-upload", "action": "drop", "count": 0})",
          R"({"path": "/batch-upload", "action": "delay", "delay_ms": -1})",
          R"({"path": "/batch-upload", "action": "status", "status": 429, "retry_after": "1\r\nX: y"})",
      }) {
    SCOPED_TRACE(rule);
    auto [status, body] = server.post("/__test/faults", rule);
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(body.contains("error"));
  }
  // After all the refusals nothing is pending, so a refused rule is never queued.
  auto state = server.client()->Get("/__test/faults");
  ASSERT_TRUE(state);
  EXPECT_EQ(json::parse(state->body)["pending"], json::object());
}

}  // namespace
}  // namespace korvo::backend
