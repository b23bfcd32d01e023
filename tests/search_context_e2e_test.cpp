// search_context end to end: a korvod MCP server process indexing real
// project trees into a korvo-backend process over loopback HTTP, with the
// backend's test-only fault control standing in for a misbehaving service.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "search_e2e_support.h"

namespace korvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

const std::map<std::string, std::string> kInfoLogs = {{"SPDLOG_LEVEL", "info"}};
constexpr const char* kNoContext = "No relevant code context found for your query.";

void set_mtime(const fs::path& path, time_t secs, long nanos) {
  std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, timespec{secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST(SearchContextE2E, UploadsOnceReusesTheIndexAndDoesNotResendATouchedFile) {
  Backend backend;
  TempDir project;
  make_project(project.path());
  McpSession korvod(backend.url(), {}, kInfoLogs);

  std::string first = korvod.search(project.path(), "where is the bearer token verified?");
  EXPECT_THAT(first, HasSubstr("src/auth/token_check.cpp"));
  EXPECT_THAT(first, HasSubstr("verify_bearer_token"));
  EXPECT_EQ(backend.requests("/batch-upload"), 1);
  EXPECT_TRUE(fs::exists(project.path() / ".korvod/index.bin"));

  std::string second = korvod.search(project.path(), "exponential backoff between retries");
  EXPECT_THAT(second, HasSubstr("src/net/retry.py"));
  EXPECT_EQ(backend.requests("/batch-upload"), 1);
  EXPECT_EQ(backend.requests("/agents/codebase-retrieval"), 2);
  EXPECT_THAT(korvod.process().stderr_text(),
              HasSubstr("No new files to upload, using cached index"));

  // A new modification time with the same content: read and named again,
  // but the service holds the blob already.
  set_mtime(project.path() / "src/auth/token_check.cpp", 1700000000, 42);
  std::string third = korvod.search(project.path(), "bearer token");
  EXPECT_THAT(third, HasSubstr("src/auth/token_check.cpp"));
  EXPECT_EQ(backend.requests("/batch-upload"), 1);
  EXPECT_EQ(
      count(korvod.process().stderr_text(), "Incremental indexing: 3 cached blobs, 0 new blobs"),
      2u);
}

TEST(SearchContextE2E, RetryAfterAndServerErrorRetriesAreHonoured) {
  Backend backend;
  TempDir project;
  make_project(project.path());
  backend.fault(
      {{"path", "/batch-upload"}, {"action", "status"}, {"status", 429}, {"retry_after", "2"}});
  backend.fault({{"path", "/batch-upload"}, {"action", "status"}, {"status", 503}});
  McpSession korvod(backend.url(), {}, {{"SPDLOG_LEVEL", "warn"}});

  auto start = std::chrono::steady_clock::now();
  std::string text = korvod.search(project.path(), "bearer token");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(text, HasSubstr("src/auth/token_check.cpp"));
  EXPECT_EQ(backend.requests("/batch-upload"), 3);
  // 2 s asked by Retry-After, then 2 s of back-off after the second attempt.
  EXPECT_GE(took, 4s);
  std::string log = korvod.process().stderr_text();
  EXPECT_THAT(log, HasSubstr("Rate limited (attempt 1/3), retrying in 2000ms..."));
  EXPECT_THAT(log, HasSubstr("Server error (attempt 2/3), retrying in 2000ms..."));
}

TEST(SearchContextE2E, UnauthorisedIsNotRetried) {
  Backend backend;
  TempDir project;
  make_project(project.path());
  McpSession korvod(backend.url(), {}, {{"SPDLOG_LEVEL", "warn"}, {"KORVO_HTTP_LOG", "1"}},
                    "not-the-token");
  std::string text = korvod.search(project.path(), "bearer token");
  EXPECT_THAT(text, StartsWith("Error: Search failed: 401 Unauthorized - "));
  std::string requests = read_file(project.path() / ".korvod/http_requests.log");
  EXPECT_EQ(count(requests, "/batch-upload\n"), 1u);
  EXPECT_EQ(count(requests, "/agents/codebase-retrieval\n"), 1u);
  EXPECT_THAT(requests, HasSubstr("Auth error"));
  EXPECT_THAT(requests, Not(HasSubstr(kToken)));
  EXPECT_THAT(korvod.process().stderr_text(), Not(HasSubstr("retrying")));
  EXPECT_THAT(
      korvod.process().stderr_text(),
      HasSubstr("Indexing completed with some failures: Indexed 0 blobs with 1 failed batches"));
}

// Each fault ends in its own text; the index file stays valid and the same
// korvod process answers the next call normally. A failed upload leaves the
// service without the project's blobs: the retrieval answer says so, and the
// search sends them again and asks once more.
TEST(SearchContextE2E, FaultsEndInTheirTextsAndKorvodGoesOn) {
  struct Case {
    std::string name;
    std::vector<json> rules;
    std::vector<std::string> korvod_args;
    std::string text_prefix;  // of the faulty call's answer
    int upload_requests;      // during the faulty call
    bool upload_failed;
  };
  const Case cases[] = {
      {"upload answers 5xx every time",
       {{{"path", "/batch-upload"}, {"action", "status"}, {"status", 503}, {"count", 3}}},
       {},
       "",
       4,
       true},
      {"upload never answers within the time-out",
       {{{"path", "/batch-upload"},
         {"action", "status"},
         {"status", 503},
         {"delay_ms", 2500},
         {"count", 3}}},
       {"--upload-timeout", "1"},
       "",
       4,
       true},
      {"upload answers 200 without blob_names",
       {{{"path", "/batch-upload"}, {"action", "malformed"}, {"body", R"({"stored":true})"}}},
       {},
       "",
       2,
       true},
      {"upload connection closed without an answer",
       {{{"path", "/batch-upload"}, {"action", "drop"}, {"count", 3}}},
       {},
       "",
       4,
       true},
      {"retrieval answers with non-JSON",
       {{{"path", "/agents/codebase-retrieval"}, {"action", "malformed"}, {"body", "<html>"}}},
       {},
       "Error: invalid retrieval answer: ",
       1,
       false},
      {"retrieval answers 500",
       {{{"path", "/agents/codebase-retrieval"},
         {"action", "status"},
         {"status", 500},
         {"body", "boom"}}},
       {},
       "Error: Search failed: 500 Internal Server Error - boom",
       1,
       false},
      {"retrieval takes longer than --retrieval-timeout",
       {{{"path", "/agents/codebase-retrieval"}, {"action", "delay"}, {"delay_ms", 3000}}},
       {"--retrieval-timeout", "1"},
       "Error: Search request failed: ",
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend;  // an empty store for each case: the projects' blobs are the same
    TempDir project;
    make_project(project.path());
    for (const auto& rule : c.rules) backend.fault(rule);
    McpSession korvod(backend.url(), c.korvod_args, kInfoLogs);
    const int uploads_before = backend.requests("/batch-upload");

    std::string text = korvod.search(project.path(), "bearer token");
    EXPECT_THAT(text, StartsWith(c.text_prefix));
    EXPECT_EQ(backend.requests("/batch-upload") - uploads_before, c.upload_requests);
    if (c.upload_failed) {
      EXPECT_THAT(korvod.process().stderr_text(), HasSubstr("Batch 1 upload failed"));
      EXPECT_THAT(korvod.process().stderr_text(),
                  HasSubstr("The indexing service lacks 3 of the 3 blobs listed"));
      EXPECT_THAT(text, HasSubstr("src/auth/token_check.cpp"));
    }

    // The next call on the same process: the saved index loads as it was
    // written (every file cached, nothing re-read or rebuilt).
    std::string next = korvod.search(project.path(), "bearer token");
    EXPECT_THAT(next, HasSubstr("src/auth/token_check.cpp"));
    std::string log = korvod.process().stderr_text();
    EXPECT_THAT(log, HasSubstr("Incremental indexing: 3 cached blobs, 0 new blobs"));
    EXPECT_THAT(log, Not(HasSubstr("rebuilding")));
  }
}

TEST(SearchContextE2E, ArgumentErrorsAreToolTexts) {
  Backend backend;
  TempDir project;
  McpSession korvod(backend.url());
  EXPECT_EQ(korvod.call("search_context", json::object()), "Error: query is required");
  EXPECT_EQ(korvod.call("codebase-retrieval", {{"query", "q"}}),
            "Error: project_root_path is required");
  EXPECT_EQ(korvod.search("C:\\work\\app", "q"), "Error: Project path does not exist: C:/work/app");
  // No text files: the index run fails and no retrieval request is made.
  fs::create_directories(project.path() / ".korvod");
  write_file(project.path() / "logo.png", "\x89PNG");
  EXPECT_EQ(
      korvod.search(project.path(), "q"),
      "Error: Failed to index project: No text files found in project: nothing is left to index "
      "after skipping 1 file excluded by built-in patterns");
  EXPECT_EQ(backend.requests("/agents/codebase-retrieval"), 0);
}

}  // namespace
}  // namespace korvo::e2e
