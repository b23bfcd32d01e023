// korvod --index-only end to end: indexes its working directory into a
// korvo-backend process and ends with 0, 2 (some batches failed) or 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "search_e2e_support.h"

namespace korvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome index_only(const Backend& backend, const fs::path& cwd,
               std::map<std::string, std::string> env = {}) {
  Process p({KORVOD_PATH, "--base-url", backend.url(), "--token", kToken, "--index-only"},
            std::move(env), cwd);
  p.close_stdin();
  int status = p.wait(120s);
  return {status, p.stdout_text(), p.stderr_text()};
}

TEST(IndexOnlyE2E, SuccessIsSilentWithTheDefaultFilter) {
  Backend backend;
  TempDir project;
  make_project(project.path());
  Outcome first = index_only(backend, project.path());
  EXPECT_EQ(first.status, 0);
  EXPECT_THAT(first.out, IsEmpty());
  EXPECT_THAT(first.err, IsEmpty());
  EXPECT_EQ(backend.requests("/batch-upload"), 1);

  Outcome second = index_only(backend, project.path(), {{"SPDLOG_LEVEL", "info"}});
  EXPECT_EQ(second.status, 0);
  EXPECT_THAT(second.out, IsEmpty());
  EXPECT_THAT(second.err, HasSubstr("Project root: \"" + project.str() + "\""));
  EXPECT_THAT(second.err,
              HasSubstr("Indexing completed successfully: Indexed 3 blobs (cached: 3, new: 0)"));
  EXPECT_THAT(second.err, HasSubstr("Stats: 3 total blobs, 3 existing, 0 new"));
  EXPECT_EQ(backend.requests("/batch-upload"), 1);
}

TEST(IndexOnlyE2E, FailedBatchEndsWithStatusTwo) {
  Backend backend;
  TempDir project;
  make_project(project.path());
  backend.fault({{"path", "/batch-upload"}, {"action", "status"}, {"status", 400}});
  Outcome run = index_only(backend, project.path(), {{"SPDLOG_LEVEL", "warn"}});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_THAT(run.err, HasSubstr("Indexing completed with warnings: Indexed 0 blobs with 1 failed "
                                 "batches (cached: 0, new: 0)"));
  EXPECT_THAT(run.err, HasSubstr("Stats: 0 total blobs, 0 existing, 0 new, 1 failed batches"));
  EXPECT_EQ(backend.requests("/batch-upload"), 1);  // 400 is not retried

  // With the default filter the warnings are not written, the status stays 2.
  write_file(project.path() / "src/new_file.cpp", "int fresh;\n");
  backend.fault({{"path", "/batch-upload"}, {"action", "status"}, {"status", 400}});
  Outcome quiet = index_only(backend, project.path());
  EXPECT_EQ(quiet.status, 2);
  EXPECT_THAT(quiet.err, HasSubstr("Batch 1 upload failed"));
  EXPECT_THAT(quiet.err, Not(HasSubstr("WARN")));
}

TEST(IndexOnlyE2E, NothingToIndexIsAnError) {
  Backend backend;
  TempDir project;
  fs::create_directories(project.path() / ".korvod");
  Outcome run = index_only(backend, project.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(run.err, "Error: Indexing failed: No text files found in project\n");
  EXPECT_FALSE(fs::exists(project.path() / ".korvod/index.bin"));
}

TEST(IndexOnlyE2E, UnreachableServiceIsPartial) {
  TempDir project;
  make_project(project.path());
  Process p({KORVOD_PATH, "--base-url", "http://127.0.0.1:1", "--token", kToken, "--index-only"},
            {}, project.path());
  p.close_stdin();
  EXPECT_EQ(p.wait(120s), 2);
  EXPECT_TRUE(fs::exists(project.path() / ".korvod/index.bin"));
}

}  // namespace
}  // namespace korvo::e2e
