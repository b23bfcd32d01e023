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

// Exit status and the two collected output streams of one korvod run.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs korvod in `cwd` against `backend` in index-only mode, closes its standard input and waits
// up to 120 seconds. `env` lets a case set the log filter or the limits.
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
  // The first run, with no SPDLOG_LEVEL, must write nothing to either stream and send exactly one
  // upload request.
  Outcome first = index_only(backend, project.path());
  EXPECT_EQ(first.status, 0);
  EXPECT_THAT(first.out, IsEmpty());
  EXPECT_THAT(first.err, IsEmpty());
  EXPECT_EQ(backend.requests("/batch-upload"), 1);

  // The second run is at info level. All 3 blobs are already known, so the summary says cached 3,
  // new 0 and the upload count stays at 1.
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
  // Batch uploads now answer 400, so the run indexes 0 blobs and ends with 2 rather than 1.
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
  // The new file gives this run something to upload, and the fault is set again so that this
  // upload fails too.
  backend.fault({{"path", "/batch-upload"}, {"action", "status"}, {"status", 400}});
  Outcome quiet = index_only(backend, project.path());
  EXPECT_EQ(quiet.status, 2);
  // The batch failure is still reported at the default filter; only no line carries the WARN
  // level.
  EXPECT_THAT(quiet.err, HasSubstr("Batch 1 upload failed"));
  EXPECT_THAT(quiet.err, Not(HasSubstr("WARN")));
}

TEST(IndexOnlyE2E, NothingToIndexIsAnError) {
  Backend backend;
  TempDir project;
  // Only korvod's own data directory exists, so the project holds no files. The run must end with
  // status 1 and write no index.bin.
  fs::create_directories(project.path() / ".korvod");
  Outcome run = index_only(backend, project.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_EQ(run.err, "Error: Indexing failed: No text files found in project: " + project.str() +
                         " holds no files\n");
  EXPECT_FALSE(fs::exists(project.path() / ".korvod/index.bin"));
}

TEST(IndexOnlyE2E, UnreachableServiceIsPartial) {
  TempDir project;
  make_project(project.path());
  // Port 1 on the loopback address serves as an unreachable service. The run ends with 2, partial,
  // and index.bin is still saved.
  Process p({KORVOD_PATH, "--base-url", "http://127.0.0.1:1", "--token", kToken, "--index-only"},
            {}, project.path());
  p.close_stdin();
  EXPECT_EQ(p.wait(120s), 2);
  EXPECT_TRUE(fs::exists(project.path() / ".korvod/index.bin"));
}

TEST(IndexOnlyE2E, SaysWhatItSkippedAndWhy) {
  Backend backend;
  TempDir project;
  make_project(project.path());
  write_file(project.path() / "node_modules/left/index.js", "module.exports = 1;\n");
  write_file(project.path() / "src/generated/api.py", "x = 1\n");
  write_file(project.path() / ".gitignore", "generated/\n");
  // 140000 bytes is above the default limit of 131,072, and 40 NUL bytes make src/blob.txt count
  // as binary. Each skip is counted in the summary line and listed by path at debug level.
  write_file(project.path() / "src/huge_table.c", std::string(140000, 'x'));
  write_file(project.path() / "src/blob.txt", std::string(40, '\0'));
  Outcome run = index_only(backend, project.path(), {{"SPDLOG_LEVEL", "debug"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(
      run.err,
      HasSubstr("Skipped 1 folder excluded by built-in patterns, 1 folder excluded by "
                ".gitignore, 1 file over the size limit of 131,072 bytes (--max-file-size), "
                "1 binary file\n"));
  EXPECT_THAT(run.err, HasSubstr("Skipped (built-in exclusion pattern): node_modules/\n"));
  EXPECT_THAT(run.err, HasSubstr("Skipped (.gitignore): src/generated/\n"));
  EXPECT_THAT(run.err, HasSubstr("Skipped (too large): src/huge_table.c\n"));
  EXPECT_THAT(run.err, HasSubstr("Skipped (binary): src/blob.txt\n"));

  // Raising the limit takes the large file in.
  Outcome raised = index_only(backend, project.path(),
                              {{"KORVO_MAX_FILE_SIZE", "262144"}, {"SPDLOG_LEVEL", "info"}});
  // With the limit at 262144 the 140000-byte file fits. The four files indexed by the first run
  // are cached, the large file is the one new blob, and no size-limit line appears.
  EXPECT_EQ(raised.status, 0) << raised.err;
  EXPECT_THAT(raised.err, HasSubstr("cached: 4, new: 1"));
  EXPECT_THAT(raised.err, Not(HasSubstr("size limit")));
}

TEST(IndexOnlyE2E, AnIgnoreFileThatHidesEverythingIsNamed) {
  Backend backend;
  TempDir project;
  // A packaged kernel tree: its .gitignore ends by ignoring the top level.
  write_file(project.path() / ".gitignore", "*.o\n/*\n!/debian/\n");
  write_file(project.path() / "kernel/sched/core.c", "int x;\n");
  write_file(project.path() / "mm/slab.h", "int y;\n");
  Outcome run = index_only(backend, project.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: Indexing failed: No text files found in project: all 3 files are excluded by " +
                project.str() + "/.gitignore\n");
  EXPECT_EQ(backend.requests("/batch-upload"), 0);
}

TEST(IndexOnlyE2E, RefusesTheFileSystemRootAndHugeProjects) {
  Backend backend;
  // Whether /.korvod existed beforehand is recorded, so the check below only proves that the
  // refused run created nothing there.
  const bool had_dir = fs::exists("/.korvod");
  Outcome root = index_only(backend, "/");
  EXPECT_EQ(root.status, 1);
  EXPECT_EQ(root.err,
            "Error: Refusing to index the file-system root /: give the path of a project folder\n");
  EXPECT_EQ(fs::exists("/.korvod"), had_dir);

  TempDir project;
  make_project(project.path());
  // The make_project tree has 3 files. --max-files 2 and KORVO_MAX_FILES 1 are below that and stop
  // the run, a non-numeric value is rejected, and exactly 3 is allowed. An upload timeout of 0
  // ends with 2 and names the option. The passing case's empty err_part matches any standard
  // error.
  struct Case {
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    int status;
    std::string err_part;
  } cases[] = {
      {{"--max-files", "2"},
       {},
       1,
       "holds more than 2 files to index; stopped at the limit set by --max-files"},
      {{}, {{"KORVO_MAX_FILES", "1"}}, 1, "holds more than 1 file to index"},
      {{},
       {{"KORVO_MAX_FILES", "many"}},
       1,
       "Error: KORVO_MAX_FILES must be a whole number above 0, got \"many\""},
      {{"--max-files", "3"}, {}, 0, ""},
      {{"--upload-timeout", "0"}, {}, 2, "--upload-timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err_part);
    std::vector<std::string> argv = {KORVOD_PATH, "--base-url", backend.url(),
                                     "--token",   kToken,       "--index-only"};
    // Each case's options follow the shared --index-only arguments.
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    Process p(argv, c.env, project.path());
    p.close_stdin();
    EXPECT_EQ(p.wait(120s), c.status);
    EXPECT_THAT(p.stderr_text(), HasSubstr(c.err_part));
  }
}

}  // namespace
}  // namespace korvo::e2e
