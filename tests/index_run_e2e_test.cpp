// Index runs end to end, korvod against a korvo-backend process: a failed
// upload is sent again by the next run, and files whose content the service
// already holds (touched files, branches switched back and forth) are not.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "search_e2e_support.h"

namespace korvo::e2e {
namespace {

using ::testing::HasSubstr;

// Exit status and standard error of one run; the summary figures are read from standard error.
struct RunOutcome {
  int status;
  std::string err;
};

// Runs at info level because cached_and_new reads the summary line that this level writes.
// Standard input is closed and the wait is bounded at 120 seconds.
RunOutcome index_only(const Backend& backend, const fs::path& cwd) {
  Process p({KORVOD_PATH, "--base-url", backend.url(), "--token", kToken, "--index-only"},
            {{"SPDLOG_LEVEL", "info"}}, cwd);
  p.close_stdin();
  int status = p.wait(120s);
  return {status, p.stderr_text()};
}

// The "(cached: C, new: N)" figures of the run's summary line.
std::pair<long, long> cached_and_new(const std::string& err) {
  const std::string key = "(cached: ";
  // rfind picks the last summary in the text. Without one the result is {-1, -1}, which no
  // expected pair matches.
  size_t at = err.rfind(key);
  if (at == std::string::npos) return {-1, -1};
  size_t comma = err.find(", new: ", at);
  long cached = std::stol(err.substr(at + key.size(), comma - at - key.size()));
  // Worked example: for "(cached: 3, new: 0)" the first number is the text between the key and ",
  // new: ". The second starts 7 characters after the comma, the length of ", new: ", and std::stol
  // reads "0)" as 0, stopping at the parenthesis.
  long fresh = std::stol(err.substr(comma + 7));
  return {cached, fresh};
}

void git(const fs::path& repo, std::vector<std::string> args) {
  // The user identity and default branch are passed with -c, so commits work without any git
  // configuration and the first branch is main, which the checkouts below rely on. A failing git
  // command ends the test through ASSERT_EQ.
  std::vector<std::string> argv = {"/usr/bin/git",
                                   "-c",
                                   "user.name=Korvo Test",
                                   "-c",
                                   "user.email=test@example.invalid",
                                   "-c",
                                   "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv, {}, repo);
  p.close_stdin();
  ASSERT_EQ(p.wait(60s), 0) << p.stderr_text();
}

TEST(IndexRunE2E, FailedBatchIsSentByTheNextRun) {
  Backend backend;
  TempDir project;
  make_project(project.path());
  backend.fault({{"path", "/batch-upload"}, {"action", "status"}, {"status", 400}});
  // The rejected upload leaves all 3 blobs unsent. The next run therefore counts them as new and
  // uploads them in a second request, and the run after that finds all 3 cached and sends nothing.
  RunOutcome failed = index_only(backend, project.path());
  EXPECT_EQ(failed.status, 2);
  EXPECT_THAT(failed.err, HasSubstr("Indexed 0 blobs with 1 failed batches (cached: 0, new: 0)"));

  RunOutcome again = index_only(backend, project.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(cached_and_new(again.err), std::make_pair(0L, 3L));
  EXPECT_EQ(backend.requests("/batch-upload"), 2);

  RunOutcome settled = index_only(backend, project.path());
  EXPECT_EQ(cached_and_new(settled.err), std::make_pair(3L, 0L));
  EXPECT_EQ(backend.requests("/batch-upload"), 2);
}

TEST(IndexRunE2E, TouchedFilesAndBranchSwitchesSendOnlyNewBlobs) {
  Backend backend;
  TempDir project;
  const fs::path root = project.path();
  make_project(root);
  write_file(root / "src/net/pool.go", "package net\n\nfunc Pool() int { return 4 }\n");
  git(root, {"init", "-q"});
  // Keeps korvod's data directory out of git add -A, so it is never part of a commit.
  write_file(root / ".git/info/exclude", ".korvod/\n");
  git(root, {"add", "-A"});
  git(root, {"commit", "-q", "-m", "main"});

  RunOutcome first = index_only(backend, root);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(cached_and_new(first.err), std::make_pair(0L, 4L));

  // Every file touched, nothing changed: read and hashed, nothing sent.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string p = entry.path().string();
    if (!entry.is_regular_file() || p.find("/.git/") != std::string::npos ||
        p.find("/.korvod/") != std::string::npos)
      continue;
    // Access time is left as is (UTIME_OMIT) and modification time is set to a fixed moment, so
    // every file looks changed while its content stays the same.
    std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, timespec{1700000000, 1234}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times.data(), 0), 0);
  }
  RunOutcome touched = index_only(backend, root);
  EXPECT_EQ(touched.status, 0) << touched.err;
  // The four files are re-read and hashed, their content is found already known, and no upload
  // request is made.
  EXPECT_EQ(cached_and_new(touched.err), std::make_pair(4L, 0L));
  EXPECT_THAT(touched.err, HasSubstr("No new files to upload, using cached index"));
  const int uploads_before_branches = backend.requests("/batch-upload");
  EXPECT_EQ(uploads_before_branches, 1);

  // A branch that changes one file and adds another.
  git(root, {"checkout", "-q", "-b", "feature"});
  write_file(root / "src/net/retry.py", "def backoff_delay(attempt):\n    return 3 ** attempt\n");
  write_file(root / "src/net/jitter.py", "def jitter():\n    return 0.5\n");
  git(root, {"add", "-A"});
  git(root, {"commit", "-q", "-m", "feature"});
  RunOutcome feature = index_only(backend, root);
  EXPECT_EQ(feature.status, 0) << feature.err;
  // The three unchanged files are cached, while the changed retry.py and the added jitter.py make
  // two new blobs.
  EXPECT_EQ(cached_and_new(feature.err), std::make_pair(3L, 2L));

  // Back and forth: every version was sent once already.
  for (const char* branch : {"main", "feature", "main"}) {
    SCOPED_TRACE(branch);
    git(root, {"checkout", "-q", branch});
    RunOutcome switched = index_only(backend, root);
    EXPECT_EQ(switched.status, 0) << switched.err;
    // Each switch must upload nothing, since both branches' versions were sent already; only the
    // feature run added an upload request.
    EXPECT_EQ(cached_and_new(switched.err).second, 0L) << switched.err;
  }
  EXPECT_EQ(backend.requests("/batch-upload"), uploads_before_branches + 1);
}

TEST(IndexRunE2E, UnreachableServiceStopsTheUploadAfterTwoBatches) {
  TempDir project;
  fs::create_directories(project.path() / ".korvod");
  // The 25 small files make 3 upload batches, as the log lines below count them.
  for (int i = 0; i < 25; ++i)
    write_file(project.path() / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  Process p({KORVOD_PATH, "--base-url", "http://127.0.0.1:1", "--token", kToken, "--index-only"},
            {{"SPDLOG_LEVEL", "info"}}, project.path());
  p.close_stdin();
  EXPECT_EQ(p.wait(120s), 2);
  const std::string err = p.stderr_text();
  // Batch 2 is attempted and batch 3 never starts. Once the service is found unreachable the
  // upload stops, yet all 3 batches count as failed in the summary and the run ends with 2.
  EXPECT_THAT(err, HasSubstr("Starting batch 2/3..."));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Starting batch 3/3...")));
  EXPECT_THAT(err, HasSubstr("Indexing service unreachable ("));
  EXPECT_THAT(err, HasSubstr("): stopping the upload, 1 batches not sent"));
  EXPECT_THAT(
      err, HasSubstr("Indexed 0 blobs with 3 failed batches (cached: 0, new: 0); indexing service "
                     "unreachable: "));
}

TEST(IndexRunE2E, SearchAfterTheStoreWasLostUploadsAgainAndFindsTheFile) {
  TempDir project;
  make_project(project.path());
  const std::string query = "where is the bearer token verified?";
  {
    // The first backend lives only in this block. Its store is gone when the second backend
    // starts, while the project's index still lists every blob as uploaded.
    Backend first;
    McpSession korvod(first.url());
    EXPECT_THAT(korvod.search(project.path(), query), HasSubstr("src/auth/token_check.cpp"));
  }
  // Another backend with an empty store, while the index says every blob
  // was uploaded.
  Backend second;
  McpSession korvod(second.url(), {}, {{"SPDLOG_LEVEL", "warn"}});
  std::string text = korvod.search(project.path(), query);
  EXPECT_THAT(text, HasSubstr("src/auth/token_check.cpp"));
  EXPECT_THAT(text, HasSubstr("verify_bearer_token"));
  // One upload request and two retrieval requests: the missing blobs were detected and the 3 files
  // behind them sent again in a single batch. The warning is visible because the session runs at
  // warn level.
  EXPECT_EQ(second.requests("/batch-upload"), 1);
  EXPECT_EQ(second.requests("/agents/codebase-retrieval"), 2);
  EXPECT_THAT(
      korvod.process().stderr_text(),
      HasSubstr("The indexing service lacks 3 of the 3 blobs listed (a lost or different store); "
                "uploading the 3 files behind them again"));

  // Healed: the next search asks once and sends nothing.
  EXPECT_THAT(korvod.search(project.path(), query), HasSubstr("src/auth/token_check.cpp"));
  EXPECT_EQ(second.requests("/batch-upload"), 1);
  EXPECT_EQ(second.requests("/agents/codebase-retrieval"), 3);
}

}  // namespace
}  // namespace korvo::e2e
