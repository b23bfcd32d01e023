/*
 * Tests request building, answer decoding and the whole search against a fake indexing service
 * over a temporary project. The table tests feed fixed bodies to retrieval_body,
 * decode_retrieval_answer and decode_missing_blobs. SearchTest builds a fresh IndexManager for
 * each search over the same directory, so the saved index carries over between calls. It then
 * checks what the fake service saw: request bodies, headers, upload batches and how many retrieval
 * calls were made. Replies are queued per endpoint before the call that should receive them.
 */
#include "index/search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "http/batch_sender.h"
#include "http/log_capture.h"
#include "index/manager.h"
#include "index/test_support.h"
#include "testing/fake_service.h"

namespace korvo::index {
namespace {

using fake::IndexingService;
using fake::reply;
using std::chrono::milliseconds;
using testing::TempDir;

TEST(RetrievalBody, KeysInWireOrder) {
  // The exact string pins the key order, the compact output and the escaping of quotes in the
  // query.
  EXPECT_EQ(retrieval_body("where is \"auth\"?", {"aa", "bb"}),
            R"({"information_request":"where is \"auth\"?","blobs":{"checkpoint_id":null,)"
            R"("added_blobs":["aa","bb"],"deleted_blobs":[]},"dialog":[],"max_output_length":0,)"
            R"("disable_codebase_retrieval":false,"enable_commit_retrieval":false})");
}

TEST(DecodeRetrievalAnswer, Table) {
  struct Case {
    std::string body;
    std::optional<std::string> text;  // expected text when it decodes
    bool ok;
  };
  // Rows with ok set expect a value, possibly nullopt. Rows without it need only a non-empty error
  // message, since the parser's wording varies.
  const Case cases[] = {
      {R"({"formatted_retrieval":"Path: a.cpp\nint a;"})", "Path: a.cpp\nint a;", true},
      {R"({"formatted_retrieval":"x","other":[1,2]})", "x", true},
      {"{}", std::nullopt, true},
      {R"({"formatted_retrieval":null})", std::nullopt, true},
      {R"({"formatted_retrieval":""})", std::nullopt, true},
      {"<html>oops</html>", std::nullopt, false},
      {"", std::nullopt, false},
      {R"({"formatted_retrieval":"cut)", std::nullopt, false},
      {"[]", std::nullopt, false},
      {R"("text")", std::nullopt, false},
      {R"({"formatted_retrieval":42})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decode_retrieval_answer(c.body);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.text);
    } else {
      EXPECT_FALSE(got.error().message().empty());
    }
  }
}

TEST(DecodeMissingBlobs, Table) {
  struct Case {
    std::string body;
    std::vector<std::string> missing;
  };
  // Only a list counts, and its non-string items are dropped. A body that is not an object gives
  // nothing.
  const Case cases[] = {
      {"{}", {}},
      {R"({"formatted_retrieval":"x","missing_blobs":[]})", {}},
      {R"({"missing_blobs":["aa","bb"]})", {"aa", "bb"}},
      {R"({"missing_blobs":[1,"cc",null]})", {"cc"}},
      {R"({"missing_blobs":"aa"})", {}},
      {"<html>", {}},
      {R"(["aa"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decode_missing_blobs(c.body), c.missing);
  }
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shortens retry waits for each test. TearDown puts the scale back because the setting
    // outlives the fixture.
    http::set_retry_wait_scale_for_testing(0.001);
    std::filesystem::create_directories(dir / ".korvod");  // keeps .gitignore out of the project
  }
  void TearDown() override { http::set_retry_wait_scale_for_testing(1.0); }

  std::shared_ptr<Config> config() {
    // Copies the shared test config, so a test can change fields such as retrieval_timeout without
    // affecting other tests.
    auto c = std::make_shared<Config>(*testing::test_config());
    c->base_url = service.url();
    return c;
  }
  Result<std::string> search(std::string_view query, std::shared_ptr<Config> c = nullptr) {
    // A new manager is made on each call over the same directory, so later searches see the index
    // that earlier ones saved.
    auto m = IndexManager::create(c ? c : config(), dir.str());
    EXPECT_TRUE(m.has_value());
    return search_context(*m, query);
  }

  IndexingService service;
  TempDir dir;
};

TEST_F(SearchTest, SendsEveryBlobNameAndReturnsTheText) {
  testing::write_file(dir / "a.cpp", "int a;\n");
  testing::write_file(dir / "b.cpp", "int b;\n");
  service.set_retrieval_reply(reply(200, R"({"formatted_retrieval":"Path: a.cpp\nint a;"})"));
  auto text = search("where is a?");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "Path: a.cpp\nint a;");

  // Exactly one retrieval call is expected, because no repeat happens when the answer lists no
  // missing blobs.
  auto seen = service.seen("/agents/codebase-retrieval");
  ASSERT_EQ(seen.size(), 1u);
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["information_request"], "where is a?");
  // The names are compared as sets, since they arrive in file map order.
  std::vector<std::string> names = body["blobs"]["added_blobs"];
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{calculate_blob_name("a.cpp", "int a;\n"),
                                   calculate_blob_name("b.cpp", "int b;\n")}));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(seen[0].header("User-Agent"), "ravadur.cli/0.12.0");
  // One session per process; a fresh request id per request.
  auto upload = service.seen("/batch-upload");
  // Both small files go out in a single upload batch.
  ASSERT_EQ(upload.size(), 1u);
  EXPECT_EQ(seen[0].header("x-request-session-id"), upload[0].header("x-request-session-id"));
  EXPECT_NE(seen[0].header("x-request-id"), upload[0].header("x-request-id"));
}

TEST_F(SearchTest, EmptyAnswersMeanNoContext) {
  testing::write_file(dir / "a.cpp", "int a;\n");
  for (const char* body :
       {"{}", R"({"formatted_retrieval":""})", R"({"formatted_retrieval":null})"}) {
    SCOPED_TRACE(body);
    service.queue("/agents/codebase-retrieval", {reply(200, body)});
    auto text = search("anything");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "No relevant code context found for your query.");
  }
}

TEST_F(SearchTest, PartialRunStillSearchesWithTheFailedBatchesNames) {
  // Fifteen files are written, and the batch holding f3.txt is answered 400, so the index run ends
  // as Partial.
  for (int i = 0; i < 15; ++i) testing::write_file(dir / ("f" + std::to_string(i) + ".txt"), "x");
  service.fail_batches_with("f3.txt", reply(400));
  http::testing::LogCapture logs("korvod::index::manager", spdlog::level::warn);
  auto text = search("q");
  ASSERT_TRUE(text.has_value());
  auto seen = service.seen("/agents/codebase-retrieval");
  ASSERT_EQ(seen.size(), 1u);
  auto names = nlohmann::json::parse(seen[0].body)["blobs"]["added_blobs"];
  // All 15 names are sent, including those of the failed batch, because the search uses the run's
  // file map.
  EXPECT_EQ(names.size(), 15u);
  bool warned = false;
  for (const auto& l : logs.lines())
    warned = warned || l.starts_with("warning Indexing completed with some failures: Indexed ");
  EXPECT_TRUE(warned);
}

TEST_F(SearchTest, ErrorTexts) {
  testing::write_file(dir / "a.cpp", "int a;\n");
  struct Case {
    std::string name;
    fake::Reply answer;
    std::string prefix;  // of the error message
    bool exact;
  };
  // Each case expects exactly one retrieval call and no retry, even for 503. The 404 case shows
  // that an empty body still leaves the " - " separator.
  const Case cases[] = {
      {"401 is reported with its body", reply(401, "token revoked"),
       "Search failed: 401 Unauthorized - token revoked", true},
      {"5xx is reported, not retried", reply(503, "down"),
       "Search failed: 503 Service Unavailable - down", true},
      {"404 with an empty body", reply(404), "Search failed: 404 Not Found - ", true},
      {"non-JSON 200", reply(200, "<html>"), "invalid retrieval answer: ", false},
      {"wrong member type", reply(200, R"({"formatted_retrieval":[1]})"),
       "invalid retrieval answer: formatted_retrieval is array, expected a string", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting from the earlier total keeps the check correct while the service's history grows
    // across cases.
    size_t before = service.seen("/agents/codebase-retrieval").size();
    service.queue("/agents/codebase-retrieval", {c.answer});
    auto text = search("q");
    ASSERT_FALSE(text.has_value());
    // The non-JSON case checks only a prefix, because the parser's message follows it.
    if (c.exact) {
      EXPECT_EQ(text.error().message(), c.prefix);
    } else {
      EXPECT_TRUE(text.error().message().starts_with(c.prefix)) << text.error().message();
    }
    EXPECT_EQ(service.seen("/agents/codebase-retrieval").size(), before + 1);
  }
}

TEST_F(SearchTest, RetrievalTimeOutIsHonoured) {
  testing::write_file(dir / "a.cpp", "int a;\n");
  auto c = config();
  // A one-second timeout against a reply held back four seconds, so the client gives up first.
  c->retrieval_timeout = 1;
  fake::Reply slow = reply(200, R"({"formatted_retrieval":"late"})");
  slow.delay = milliseconds(4000);
  service.queue("/agents/codebase-retrieval", {slow});
  auto text = search("q", c);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message().starts_with("Search request failed: "))
      << text.error().message();
  // The leading letter is left out of the match so that both "Timed" and "timed" are accepted.
  EXPECT_NE(text.error().message().find("imed out"), std::string::npos) << text.error().message();
}

TEST_F(SearchTest, NoTextFilesSendsNoRequest) {
  // The PNG is excluded by built-in patterns, which leaves nothing to index, so the run fails
  // before any retrieval call.
  testing::write_file(dir / "logo.png", "\x89PNG");
  auto text = search("q");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(
      text.error().message(),
      "Failed to index project: No text files found in project: nothing is left to index after "
      "skipping 1 file excluded by built-in patterns");
  EXPECT_TRUE(service.seen("/agents/codebase-retrieval").empty());
}

TEST_F(SearchTest, UnreachableServiceIsASearchRequestFailure) {
  testing::write_file(dir / "a.cpp", "int a;\n");
  auto c = config();
  // The test expects no answer from this address, so no response arrives.
  c->base_url = "http://127.0.0.1:1";
  auto text = search("q", c);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message().starts_with("Search request failed: "))
      << text.error().message();
}

TEST_F(SearchTest, MissingBlobsAreUploadedAgainAndTheSearchRepeated) {
  testing::write_file(dir / "a.cpp", "int a;\n");
  testing::write_file(dir / "b.cpp", "int b;\n");
  // The first search indexes both files and uploads them in one batch.
  ASSERT_TRUE(search("first").has_value());
  ASSERT_EQ(service.seen("/batch-upload").size(), 1u);

  // The service lost a.cpp's blob (its store was wiped or replaced).
  const std::string lost = calculate_blob_name("a.cpp", "int a;\n");
  // The first queued answer has empty text and lists a.cpp's blob as missing; the second is the
  // answer to the repeat.
  service.queue(
      "/agents/codebase-retrieval",
      {reply(200, nlohmann::json{{"formatted_retrieval", ""}, {"missing_blobs", {lost}}}.dump()),
       reply(200, R"({"formatted_retrieval":"Path: a.cpp\nint a;"})")});
  http::testing::LogCapture logs("korvod::index::manager", spdlog::level::warn);
  auto text = search("where is a?");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "Path: a.cpp\nint a;");

  auto uploads = service.seen("/batch-upload");
  // The second search's index run uploads nothing new, so the only extra batch is the heal,
  // holding just a.cpp.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].blob_paths(), std::vector<std::string>{"a.cpp"});
  auto searches = service.seen("/agents/codebase-retrieval");
  // One call comes from the first search, then the second search makes its first ask and its
  // repeat, both with the same blob list.
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(searches[1].body)["blobs"],
            nlohmann::json::parse(searches[2].body)["blobs"]);
  // Exactly two warnings are expected; there is no Partial warning, because the index run itself
  // succeeded.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "warning The indexing service lacks 1 of the 2 blobs listed (a lost or "
                "different store); uploading the 1 files behind them again",
                "warning Repeating the search now that the missing blobs are uploaded"}));
}

TEST_F(SearchTest, MissingBlobsThatCannotBeSentLeaveTheIndex) {
  testing::write_file(dir / "a.cpp", "int a;\n");
  testing::write_file(dir / "b.cpp", "int b;\n");
  ASSERT_TRUE(search("first").has_value());

  const std::string lost = calculate_blob_name("a.cpp", "int a;\n");
  service.queue("/agents/codebase-retrieval",
                {reply(200, nlohmann::json{{"missing_blobs", {lost}}}.dump())});
  // a.cpp's batch now fails, so the heal sends nothing and the search is not repeated.
  service.fail_batches_with("a.cpp", reply(400, "no"));
  auto text = search("where is a?");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The kept first answer had no formatted_retrieval, so the no-context text is returned.
  EXPECT_EQ(*text, std::string(kNoContextText));
  EXPECT_EQ(service.seen("/agents/codebase-retrieval").size(), 2u);  // not repeated
  // The saved index is read directly: a.cpp has left it so that a later run uploads it again,
  // while b.cpp stays.
  IndexData saved = load_index(dir / ".korvod/index.bin", compute_config_hash(800));
  EXPECT_FALSE(saved.files.contains("a.cpp"));
  EXPECT_TRUE(saved.files.contains("b.cpp"));
}

TEST_F(SearchTest, EnsureIndexedGivesTheFreshNames) {
  testing::write_file(dir / "a.cpp", "int a;\n");
  auto m = IndexManager::create(config(), dir.str());
  ASSERT_TRUE(m.has_value());
  auto names = ensure_indexed(*m);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::string>{calculate_blob_name("a.cpp", "int a;\n")});
  // Rewrites the file, then sets its modification time to a fixed value while leaving the access
  // time, so the second run sees a changed timestamp.
  testing::write_file(dir / "a.cpp", "int a2;\n");
  ::utimensat(AT_FDCWD, (dir / "a.cpp").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1700000000, 5}}.data(), 0);
  names = ensure_indexed(*m);
  ASSERT_TRUE(names.has_value());
  // The second call gives only the new content's name, not the old one.
  EXPECT_EQ(*names, std::vector<std::string>{calculate_blob_name("a.cpp", "int a2;\n")});
}

}  // namespace
}  // namespace korvo::index
