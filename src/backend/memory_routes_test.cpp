// The memory endpoints over real HTTP against an in-process korvo-backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/pg_test_support.h"
#include "backend/test_support.h"

namespace korvo::backend {
namespace {

using nlohmann::json;
using testing::RunningServer;
using testing::TempDir;

// Every case runs on both storage engines.
class MemoryRoutes : public ::testing::TestWithParam<testing::Engine> {
 protected:
  // Postgres runs first pass through KORVO_REQUIRE_POSTGRES. SQLite runs need no precondition.
  void SetUp() override {
    if (GetParam() == testing::Engine::kPostgres) KORVO_REQUIRE_POSTGRES();
  }
  // Dumps the json body and posts it through the running server.
  std::pair<int, json> post(const std::string& path, const json& body) {
    return server_.post(path, body.dump());
  }
  // Sends DELETE /v4/memories with a JSON body. A transport failure gives status -1, and a body
  // that is not JSON parses to a discarded value instead of throwing.
  std::pair<int, json> del(const json& body) {
    auto res = server_.client()->Delete("/v4/memories", body.dump(), "application/json");
    if (!res) return {-1, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  // Sends the target exactly as written (the client would escape "+").
  std::pair<int, std::string> get(const std::string& target) {
    auto client = server_.client();
    client->set_url_encode(false);
    auto res = client->Get(target);
    // The body is returned as raw text, because the taste export can be markdown rather than JSON.
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  // Members are built in declaration order, so dir_ and database_ exist before server_ reads
  // dir_.path() and database_.url().
  TempDir dir_;
  testing::TestDatabase database_{GetParam()};
  RunningServer server_{dir_.path(), FrontLimits{}, false, database_.url()};
};

// Each case posts a raw body and expects 400 with an exact error text. The table covers wrong JSON
// types, blank or missing required fields, out-of-range numbers, unknown event types and embedded
// NUL characters.
TEST_P(MemoryRoutes, BadBodiesAreRefusedWithTheirFault) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"/v3/documents", "[1]", 400, "request body must be a JSON object"},
      {"/v3/documents", "{}", 400, "content is required"},
      {"/v3/documents", R"({"content":" \n "})", 400, "content is required"},
      {"/v3/documents", R"({"content":5})", 400, "content must be a string or null, not number"},
      {"/v3/documents", R"({"content":"x","containerTag":["a"]})", 400,
       "containerTag must be a string or null, not array"},
      {"/v3/documents", R"({"content":"x","taskType":{}})", 400,
       "taskType must be a string or null, not object"},
      {"/v3/documents", "{\"content\":", 400,
       "request body is not valid JSON (or not valid UTF-8)"},
      {"/v3/documents/list", R"({"limit":0})", 400, "limit must be a whole number from 1 to 1000"},
      {"/v3/documents/list", R"({"limit":-3})", 400, "limit must be a whole number from 1 to 1000"},
      {"/v3/documents/list", R"({"page":0})", 400,
       "page must be a whole number from 1 to 1099511627776"},
      {"/v3/documents/list", R"({"includeContent":"yes"})", 400,
       "includeContent must be true, false or null, not string"},
      {"/v4/search", R"({"containerTag":"t"})", 400, "q is required"},
      {"/v4/search", R"({"q":"x","threshold":"high"})", 400,
       "threshold must be a number or null, not string"},
      {"/v4/search", R"({"q":"x","limit":101})", 400, "limit must be a whole number from 1 to 100"},
      {"/v4/events", R"({"type":"clicked","content":"x"})", 400,
       "unknown event type \"clicked\": use one of prompt_submitted, assistant_response_accepted, "
       "assistant_response_rejected, user_edited_code, user_reverted_change, "
       "review_comment_added, preference_corrected, session_imported"},
      {"/v4/events", R"({"content":"x"})", 400, "type is required"},
      {"/v4/events", R"({"type":"prompt_submitted","content":""})", 400, "content is required"},
      {"/v4/events", R"({"type":"prompt_submitted","content":"x","source":1})", 400,
       "source must be a string or null, not number"},
      {"/v4/learning/batch", R"({"source":"s"})", 400, "prompts is required"},
      {"/v4/learning/batch", R"({"prompts":"one"})", 400,
       "prompts must be a list of strings, not string"},
      {"/v4/learning/batch", R"({"prompts":["a",null]})", 400,
       "prompts[1] must be a string, not null"},
      {"/v4/profile", R"({"threshold":true})", 400,
       "threshold must be a number or null, not boolean"},
      // No engine stores NUL in text: refused alike on both.
      {"/v3/documents", R"({"content":"a\u0000b"})", 400,
       "content must not contain NUL characters"},
      {"/v3/documents", R"({"content":"x","containerTag":"t\u0000"})", 400,
       "containerTag must not contain NUL characters"},
      {"/v4/events", R"({"type":"prompt_submitted","content":"\u0000x"})", 400,
       "content must not contain NUL characters"},
      {"/v4/learning/batch", R"({"prompts":["a","b\u0000"]})", 400,
       "prompts[1] must not contain NUL characters"},
      {"/v4/search", R"({"q":"x\u0000y"})", 400, "q must not contain NUL characters"},
  };
  // The raw-string server_.post is used here, not the json helper, because several bodies ("[1]"
  // and the truncated "{\"content\":") are not JSON objects that the helper could dump.
  for (const auto& c : cases) {
    // The trace labels any failure with the path and body, so a bad row in the table can be found
    // without counting cases.
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto [status, body] = server_.post(c.path, c.body);
    EXPECT_EQ(status, c.status);
    // value("error", "") yields an empty string when the field is missing, so a body without an
    // error shows up as a mismatch instead of throwing.
    EXPECT_EQ(body.value("error", ""), c.error);
  }
  // A whitespace-only id with null content counts as neither field given.
  auto [status, body] = del(json{{"id", "  "}, {"content", nullptr}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "id or content is required");
}

// Each of four routes (save, search, taste export and forget) is tried with no token and with a
// wrong token. Both clients must get 401.
TEST_P(MemoryRoutes, EveryEndpointWantsTheToken) {
  auto anonymous = server_.client(nullptr);
  auto wrong = server_.client("not-the-token");
  // The status is read straight through the result, so a transport failure here would dereference
  // an empty result rather than fail cleanly.
  for (auto* client : {anonymous.get(), wrong.get()}) {
    EXPECT_EQ(client->Post("/v3/documents", R"({"content":"x"})", "application/json")->status, 401);
    EXPECT_EQ(client->Post("/v4/search", R"({"q":"x"})", "application/json")->status, 401);
    EXPECT_EQ(client->Get("/v4/taste/profile")->status, 401);
    EXPECT_EQ(client->Delete("/v4/memories", R"({"id":"x"})", "application/json")->status, 401);
  }
}

// The content mixes SQL quoting, a double quote and a non-ASCII letter. The round trip proves that
// it is stored and returned byte for byte, not spliced into SQL.
TEST_P(MemoryRoutes, SaveSearchListForgetRoundTrip) {
  const std::string sql = "Robert'); DROP TABLE memory_facts;-- \"quoted\" \u00e9";
  auto [s1, saved] = post("/v3/documents", {{"content", sql},
                                            {"containerTag", "team a"},
                                            {"metadata", {{"k", 1}}},
                                            {"taskType", nullptr}});
  ASSERT_EQ(s1, 200) << saved;
  EXPECT_EQ(saved["status"], "done");
  EXPECT_TRUE(saved["id"].get<std::string>().starts_with("doc_"));
  // memoryIds holds the fact ids, which differ from the document id in saved["id"]. Search and
  // forget work on fact ids.
  std::string fact = saved["memoryIds"][0];

  // Optional fields sent as JSON null must behave as if they were omitted.
  auto [s2, found] = post("/v4/search", {{"q", "drop table robert"},
                                         {"containerTag", "team a"},
                                         {"limit", nullptr},
                                         {"threshold", nullptr},
                                         {"searchMode", nullptr}});
  ASSERT_EQ(s2, 200) << found;
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["memory"], sql);
  EXPECT_EQ(found["results"][0]["id"], fact);
  EXPECT_EQ(found["results"][0]["metadata"], json({{"k", 1}}));
  // A score of 1.0 means the fact holds every term of the query, even though the query's case and
  // word order differ from the stored text.
  EXPECT_EQ(found["results"][0]["score"], 1.0);

  // No containerTag selects the default container. Facts saved under "team a" must not leak into
  // it, so the total is 0.
  auto [s3, elsewhere] = post("/v4/search", {{"q", "drop table robert"}});
  ASSERT_EQ(s3, 200);
  EXPECT_EQ(elsewhere["total"], 0) << "the default container holds nothing";

  // With limit and page null, the defaults show in the pagination block: page 1 and a limit of 20.
  auto [s4, listed] = post("/v3/documents/list", {{"containerTag", "team a"},
                                                  {"limit", nullptr},
                                                  {"page", nullptr},
                                                  {"includeContent", false}});
  ASSERT_EQ(s4, 200) << listed;
  ASSERT_EQ(listed["memories"].size(), 1u);
  // includeContent false drops the content field from each listed memory.
  EXPECT_FALSE(listed["memories"][0].contains("content"));
  EXPECT_EQ(listed["pagination"],
            json({{"currentPage", 1}, {"limit", 20}, {"totalItems", 1}, {"totalPages", 1}}));

  // A document id is not a fact id, so forgetting by it fails with 404. The error hints at what
  // kind of id was given.
  auto [s5, doc_id] = del({{"id", saved["id"]}, {"containerTag", "team a"}});
  EXPECT_EQ(s5, 404);
  EXPECT_THAT(doc_id["error"].get<std::string>(), ::testing::HasSubstr("that is a document id"));
  // A null content next to a real id is ignored, and the fact is forgotten by its id.
  auto [s6, forgot] = del({{"id", fact}, {"content", nullptr}, {"containerTag", "team a"}});
  ASSERT_EQ(s6, 200) << forgot;
  EXPECT_EQ(forgot, json({{"id", fact}, {"forgotten", true}}));
  // Forgetting an id that is already gone gives 404, not a second success.
  auto [s7, twice] = del({{"id", fact}, {"containerTag", "team a"}});
  EXPECT_EQ(s7, 404);
}

// The container tag holds '&', '=' and a space, so the later GET must form-encode it for the
// profile to find these events.
TEST_P(MemoryRoutes, EventsBatchesAndTheTasteExport) {
  // Every event type the server accepts is recorded once with distinct content.
  for (const char* type :
       {"prompt_submitted", "assistant_response_accepted", "assistant_response_rejected",
        "user_edited_code", "user_reverted_change", "review_comment_added", "preference_corrected",
        "session_imported"}) {
    SCOPED_TRACE(type);
    auto [status, body] = post("/v4/events", {{"containerTag", "a&b=c d"},
                                              {"type", type},
                                              {"content", std::string("Always check ") + type},
                                              {"source", nullptr},
                                              {"metadata", nullptr}});
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(body["status"], "recorded");
  }
  // Of the four prompts, only the first is imported. The empty one is blank, the third repeats the
  // first, and the last equals the prompt_submitted event recorded above, so three are skipped.
  auto [status, counts] =
      post("/v4/learning/batch",
           {{"containerTag", "a&b=c d"},
            {"source", "history"},
            {"prompts",
             {"write the changelog", "", "write the changelog", "Always check prompt_submitted"}}});
  ASSERT_EQ(status, 200) << counts;
  EXPECT_EQ(counts, json({{"importedEvents", 1}, {"skippedEvents", 3}, {"status", "completed"}}));

  // An empty prompts list without a containerTag is valid and imports nothing.
  auto [s1, empty] = post("/v4/learning/batch", {{"prompts", json::array()}});
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(empty["importedEvents"], 0);

  // The tag travels form-encoded in the query.
  auto [s2, as_json] = get("/v4/taste/profile?containerTag=a%26b%3Dc+d&format=json");
  ASSERT_EQ(s2, 200) << as_json;
  json profile = json::parse(as_json);
  EXPECT_EQ(profile["containerTag"], "a&b=c d");
  // The nine events are the eight recorded above plus the one batch import. That import is also
  // why prompt_submitted counts 2.
  EXPECT_EQ(profile["eventCount"], 9);
  EXPECT_EQ(profile["eventsByType"]["prompt_submitted"], 2);
  EXPECT_EQ(profile["preferences"][0]["text"], "Always check session_imported");
  EXPECT_EQ(profile["accepted"][0]["text"], "Always check assistant_response_accepted");

  // Without a format parameter the export is markdown.
  auto [s3, markdown] = get("/v4/taste/profile?containerTag=a%26b%3Dc+d");
  ASSERT_EQ(s3, 200);
  EXPECT_TRUE(markdown.starts_with("# Taste profile\n\nContainer: a&b=c d\n")) << markdown;

  // A container with no events still answers 200, with placeholder text.
  auto [s4, other] = get("/v4/taste/profile?containerTag=someone+else&format=markdown");
  ASSERT_EQ(s4, 200);
  EXPECT_THAT(other, ::testing::HasSubstr("No Taste evidence yet"));

  // Each bad query string must give 400. The expected text of the first case holds a backslash
  // before each quote because the error arrives JSON-encoded in the raw body.
  struct Bad {
    const char* target;
    const char* error;
  } bad[] = {
      {"/v4/taste/profile?format=html", "format must be markdown or json, not \\\"html\\\""},
      {"/v4/taste/profile?containerTag=%FF", "containerTag must be UTF-8 text"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.target);
    auto [code, text] = get(b.target);
    EXPECT_EQ(code, 400);
    EXPECT_THAT(text, ::testing::HasSubstr(b.error));
  }
}

// The profile's static part lists saved facts and its dynamic part lists Taste events.
// searchResults appears only when q is given.
TEST_P(MemoryRoutes, ProfileCombinesMemoriesTasteAndAnOptionalSearch) {
  post("/v3/documents", {{"content", "The service runs on port 8080"}});
  post("/v4/events", {{"type", "preference_corrected"}, {"content", "Prefer short names"}});
  auto [status, plain] =
      post("/v4/profile", {{"containerTag", nullptr}, {"q", nullptr}, {"threshold", nullptr}});
  ASSERT_EQ(status, 200) << plain;
  EXPECT_EQ(plain["profile"]["static"], json({"The service runs on port 8080"}));
  EXPECT_EQ(plain["profile"]["dynamic"], json({"Prefer short names"}));
  EXPECT_FALSE(plain.contains("searchResults"));
  // The query shares only some of its terms with the fact, so the low threshold of 0.1 is what
  // lets the fact through.
  auto [s2, searched] = post("/v4/profile", {{"q", "which port"}, {"threshold", 0.1}});
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(searched["searchResults"]["total"], 1);
}

// Every test above runs once per engine, and engine_name labels each instance.
INSTANTIATE_TEST_SUITE_P(Engines, MemoryRoutes,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::engine_name);

}  // namespace
}  // namespace korvo::backend
