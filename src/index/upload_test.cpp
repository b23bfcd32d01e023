/*
 * Tests the upload pieces and whole index runs. They check how blobs are grouped into batches and
 * how a batch body is encoded, using nlohmann::json output as the reference. They drive the
 * adaptive upload loop against a local indexing service that can delay, fail, queue or refuse
 * replies. They also run index_project end to end: reuse, partial failure, cancellation,
 * checkpoints, files changed mid-run, progress and logs. UploadTest gives each test a fresh
 * project holding a .korvod folder and a config aimed at its service; PipelineTest adds 1,200
 * files so a first index uploads while files are still being processed. Several tests start a
 * thread that waits until the service has seen some number of uploads and then cancels, rewrites a
 * file or reads the saved index, so their timing rests on the delays the service adds to batches.
 */
#include "index/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/batch_sender.h"
#include "http/log_capture.h"
#include "index/manager.h"
#include "index/paths.h"
#include "index/test_support.h"
#include "testing/fake_service.h"

namespace korvo::index {
namespace {

using fake::IndexingService;
using fake::reply;
using fake::Seen;
using std::chrono::milliseconds;
using testing::TempDir;

// Makes n blobs named prefix + i + ".txt". Each content is content_bytes long and starts with the
// path so that no two blobs share a name: blobs_of(2) gives "f0.txt" holding "f0.txtxx" and
// "f1.txt" holding "f1.txtxx". When content_bytes is shorter than the path, the content is the
// path cut to that length.
std::vector<Blob> blobs_of(size_t n, size_t content_bytes = 8, std::string prefix = "f") {
  std::vector<Blob> out;
  for (size_t i = 0; i < n; ++i) {
    std::string path = prefix + std::to_string(i) + ".txt";
    std::string content(content_bytes, 'x');
    content.replace(0, std::min(content.size(), path.size()), path.substr(0, content.size()));
    out.push_back({path, content});
  }
  return out;
}

// Blob counts per batch, compared with each case's expected list.
std::vector<size_t> sizes(const std::vector<Batch>& batches) {
  std::vector<size_t> out;
  for (const auto& b : batches) out.push_back(b.blobs.size());
  return out;
}

TEST(BuildBatches, CountAndByteLimits) {
  struct Case {
    std::string name;
    std::vector<Blob> blobs;
    size_t batch_size;
    std::vector<size_t> expected;
  };
  const std::string big(kMaxBatchBytes, 'b');
  // Worked sums for the byte cases. The "p" paths run from 6 bytes ("p0.txt") to 8 ("p149.txt"),
  // so ten blobs come to at most 1,024,080 bytes and eleven to at least 1,126,466, above
  // 1,048,576: the byte limit closes every batch at 10 although batch_size is 30. In the last two
  // cases, 1 + (kMaxBatchBytes - 2) + 1 bytes lands exactly on the limit, while the two-byte path
  // "bb" goes one byte over.
  const Case cases[] = {
      {"nothing to send", {}, 10, {}},
      {"25 blobs in tens", blobs_of(25), 10, {10, 10, 5}},
      {"exactly full", blobs_of(20), 10, {10, 10}},
      {"batch size 0 counts as 1", blobs_of(3), 0, {1, 1, 1}},
      // 10-byte paths and 102400-byte contents: an eleventh blob would pass 1 MiB.
      {"bytes close a batch before the count does", blobs_of(150, 102400, "p"), 30,
       std::vector<size_t>(15, 10)},
      {"a blob above the limit stands alone",
       {{"a", "1"}, {"huge", big}, {"b", "2"}},
       10,
       {1, 1, 1}},
      {"exactly 1 MiB fits one batch",
       {{"a", std::string(kMaxBatchBytes - 2, 'x')}, {"b", ""}},
       10,
       {2}},
      {"one byte more opens a new batch",
       {{"a", std::string(kMaxBatchBytes - 2, 'x')}, {"bb", ""}},
       10,
       {1, 1}},
  };
  // Besides the sizes, each case checks that every blob keeps its place, batch indexes count up
  // from 0 and each batch's bytes field is the sum of its paths and contents.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Batch> batches = build_batches(c.blobs, c.batch_size);
    EXPECT_EQ(sizes(batches), c.expected);
    // Order kept, indexes from 0, bytes summed.
    size_t next = 0;
    for (size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ(batches[i].index, i);
      size_t bytes = 0;
      for (const Blob& b : batches[i].blobs) {
        EXPECT_EQ(b.path, c.blobs[next++].path);
        bytes += b.path.size() + b.content.size();
      }
      EXPECT_EQ(batches[i].bytes, bytes);
    }
    // Every input blob was consumed exactly once, so no blob was dropped or duplicated across
    // batches.
    EXPECT_EQ(next, c.blobs.size());
  }
}

TEST(BatchBody, KeyOrderAndEscaping) {
  // The bytes field is 0 here and text.size() + 1 further down; the expected bodies never depend
  // on it.
  Batch batch{0, {{"src/a.txt", "say \"hi\"\n"}, {"b#chunk1of2", "\xc3\xa9"}}, 0};
  EXPECT_EQ(batch_body(batch), R"({"blobs":[{"path":"src/a.txt","content":"say \"hi\"\n"},)"
                               "{\"path\":\"b#chunk1of2\",\"content\":\"\xc3\xa9\"}]}");
  // The same bytes as nlohmann::json writes, for every kind of character.
  std::string all_bytes;
  // Every byte from 1 to 0x7f. NUL is left out here and tested in its own text next.
  for (int c = 1; c < 0x80; ++c) all_bytes += static_cast<char>(c);
  for (const std::string& text :
       {all_bytes, std::string("tab\there\r\n", 11), std::string("nul\0byte", 8),
        std::string("\xe4\xb8\xad \xf0\x9f\x98\x80"), std::string()}) {
    SCOPED_TRACE(text);
    // ordered_json keeps "path" before "content", the key order batch_body writes. The plain
    // dump() uses nlohmann's default handling of bad bytes; the loops below switch to the replace
    // handler.
    nlohmann::ordered_json expected = {
        {"blobs", nlohmann::ordered_json::array({{{"path", "p"}, {"content", text}}})}};
    EXPECT_EQ(batch_body(Batch{0, {{"p", text}}, 0}), expected.dump());
  }
  // Bytes to escape at every place of a text longer than one vector of the
  // scan, so that runs ending inside, at and across its edges are cut right;
  // and bytes that are not UTF-8 (a stray byte, a surrogate, an overlong
  // form, a sequence cut short, one after an escape), which send the whole
  // text with U+FFFD in their place.
  for (const std::string& special : std::vector<std::string>{
           "\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80",
           "\xff", "\xed\xa0\x80", "\xc0\x80", "\xe4\xb8", "\n\x80"}) {
    // For special "\"" and at = 3 the text is "aaa" + "\"" + 37 × 'b' + "\"", 42 bytes in all.
    // Running at from 0 to 39 puts the first special byte at every offset of the first 40 bytes,
    // and the second one always lands after them.
    for (size_t at = 0; at < 40; ++at) {
      std::string text = std::string(at, 'a') + special + std::string(40 - at, 'b') + special;
      SCOPED_TRACE(::testing::Message() << "at " << at << ": " << text);
      nlohmann::ordered_json expected = {
          {"blobs", nlohmann::ordered_json::array({{{"path", "p"}, {"content", text}}})}};
      // Compact output (-1), no escaping of non-ASCII bytes (false) and the replace handler, which
      // writes U+FFFD for invalid input: the form batch_body promises for text that is not UTF-8.
      EXPECT_EQ(batch_body(Batch{0, {{"p", text}}, 0}),
                expected.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
  }
  // Texts escaped over several steps of the writer, with characters of
  // every length and escapes at every offset around each step's end; one
  // with a bad byte after several steps.
  const std::vector<std::string> pieces = {"a",  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                           "\n", "\"",       "\x01",         "0123456789abcdefXYZ"};
  // Concatenates pieces until the text reaches at least 40,000 bytes, picking piece (7k + k/5) mod
  // 8 each step so that neighbouring pieces keep changing: k = 0, 1, 2 pick pieces 0, 7 and 6, and
  // k = 5 picks 36 mod 8 = 4.
  std::string long_text;
  for (size_t k = 0; long_text.size() < 40000; ++k)
    long_text += pieces[(k * 7 + k / 5) % pieces.size()];
  // The second text puts one bad byte after the whole long text plus 100 more bytes, so the
  // replacement has to apply even when the bad byte turns up only after many steps of the writer.
  for (const std::string& text : {long_text, long_text + "\xfe" + long_text.substr(0, 100)}) {
    nlohmann::ordered_json expected = {
        {"blobs", nlohmann::ordered_json::array({{{"path", "p"}, {"content", text}}})}};
    EXPECT_EQ(batch_body(Batch{0, {{"p", text}}, text.size() + 1}),
              expected.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  // Bytes that are not UTF-8 do not stop the body from being built.
  Batch bad{0, {{"x\xff", "y"}}, 0};
  // Only the path holds a bad byte: it comes out replaced in the path while the content is
  // unchanged, and the call still returns a body.
  EXPECT_EQ(batch_body(bad), "{\"blobs\":[{\"path\":\"x\xef\xbf\xbd\",\"content\":\"y\"}]}");
}

// Keeps, in their order, the captured log lines that contain part.
std::vector<std::string> lines_with(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// Runs `action` once, on the logging thread, when the index run logs a
// line holding `part`: a way to act at a precise step of a run.
class OnLogLine : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The sink is added to a logger by the test and removed again once the run is over.
  OnLogLine(std::string part, std::function<void()> action)
      : part_(std::move(part)), action_(std::move(action)) {}

 protected:
  // std::exchange empties action_ before calling it, so the action runs at most once, even if it
  // logs a matching line itself or later lines match. It runs under base_sink's mutex, on
  // whichever thread logged the line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (action_ && std::string_view(msg.payload.data(), msg.payload.size()).find(part_) !=
                       std::string_view::npos)
      std::exchange(action_, {})();
  }
  void flush_() override {}

 private:
  std::string part_;
  std::function<void()> action_;
};

// Fixture for upload and index runs: a fresh temporary project and its own service. TearDown puts
// the shared test hooks back so later tests see the defaults.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scales HTTP retry waits down by 1000 so that the retried 5xx and 429 replies below do not
    // slow the tests; TearDown sets the scale back to 1.0.
    http::set_retry_wait_scale_for_testing(0.001);
    // With .korvod present the manager leaves .gitignore alone, so the
    // project holds exactly the files a test writes.
    std::filesystem::create_directories(dir / ".korvod");
  }
  void TearDown() override {
    http::set_retry_wait_scale_for_testing(1.0);
    set_checkpoint_interval_for_testing(std::nullopt);
  }

  // A copy of the test config whose base_url points at this fixture's service. Tests that load the
  // saved index pass the same max_lines value to compute_config_hash: 800 by default and 1 in
  // PipelineTest.
  std::shared_ptr<Config> config(uint64_t max_lines = 800) {
    auto c = std::make_shared<Config>(*testing::test_config(max_lines));
    c->base_url = service.url();
    return c;
  }
  // Blocks until the service has seen `n` uploads (false after 20 s).
  bool wait_for_uploads(size_t n) {
    // 4,000 polls of 5 ms each give the 20 s bound.
    for (int i = 0; i < 4000; ++i) {
      if (service.seen("/batch-upload").size() >= n) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  void write_files(size_t n) {
    for (size_t i = 0; i < n; ++i)
      testing::write_file(dir / ("f" + std::to_string(100 + i) + ".txt"),
                          "line " + std::to_string(i));
  }
  // Builds a manager for the fixture's project, with config() unless the test passes its own
  // config; a failed create is reported as a test failure.
  IndexManager manager(std::shared_ptr<Config> c = nullptr) {
    auto m = IndexManager::create(c ? c : config(), dir.str());
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }

  IndexingService service;
  TempDir dir;
};

// 60 blobs end up as 6 uploads, 10 blobs each. The 150 ms delay on every batch keeps them in
// flight long enough to overlap, so the maximum of 3 requests at once shows the third constructor
// argument being held throughout.
TEST_F(UploadTest, KeepsTheOverriddenConcurrencyInFlight) {
  service.delay_batches_with("f", milliseconds(150));
  auto m = manager();
  strategy::AdaptiveStrategy strategy(60, std::nullopt, 3, true);
  UploadSummary s = upload_blobs_adaptive(m, blobs_of(60), strategy);
  EXPECT_EQ(s.failed_batches, 0u);
  EXPECT_EQ(s.blob_names.size(), 60u);
  EXPECT_EQ(service.seen("/batch-upload").size(), 6u);
  EXPECT_EQ(service.max_uploads_at_once(), 3);
}

// 2,100 blobs are above kStrategySettledAt and arrive as 30 uploads of 70 blobs. The only strategy
// line logged is the jump from warm-up to the target concurrency of 4, which is then both the
// strategy's concurrency and the most requests the service saw at once.
TEST_F(UploadTest, WarmsUpOneAtATimeThenRunsAtTheTarget) {
  service.delay_batches_with("f", milliseconds(60));
  auto m = manager();
  strategy::AdaptiveStrategy strategy(2100, std::nullopt, std::nullopt, true);
  http::testing::LogCapture logs("korvod::strategy::adaptive", spdlog::level::info);
  UploadSummary s = upload_blobs_adaptive(m, blobs_of(2100), strategy);
  EXPECT_EQ(s.failed_batches, 0u);
  EXPECT_EQ(s.blob_names.size(), 2100u);
  EXPECT_EQ(service.seen("/batch-upload").size(), 30u);  // batches of 70
  EXPECT_EQ(strategy.concurrency(), 4u);
  EXPECT_EQ(service.max_uploads_at_once(), 4);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"info Warmup success: jumping to target concurrency 4 "
                                     "(success_rate=100.0%)"});
}

TEST_F(UploadTest, HandlesCompletionsInCompletionOrder) {
  // Batch 1 (f0..f9) is slow, batch 2 (g0..g9) fast: batch 2's names come first.
  std::vector<Blob> blobs = blobs_of(10, 8, "f");
  for (auto& b : blobs_of(10, 8, "g")) blobs.push_back(b);
  // Only the f batch is delayed. With two batches in flight at once, the g batch finishes first,
  // so blob_names starts with g0's name and ends with f9's.
  service.delay_batches_with("f", milliseconds(300));
  auto m = manager();
  strategy::AdaptiveStrategy strategy(20, std::nullopt, 2, true);
  UploadSummary s = upload_blobs_adaptive(m, blobs, strategy);
  ASSERT_EQ(s.blob_names.size(), 20u);
  EXPECT_EQ(s.blob_names.front(), calculate_blob_name(blobs[10].path, blobs[10].content));
  EXPECT_EQ(s.blob_names.back(), calculate_blob_name(blobs[9].path, blobs[9].content));
}

// Each case fails only the batch holding the five g blobs; the ten f blobs form the other batch. A
// new service per case keeps the request counts separate, so 1 + requests_per_failed_batch counts
// the good batch plus every attempt at the failing one.
TEST_F(UploadTest, FailedBatchesAreCountedAndLogged) {
  struct Case {
    std::string name;
    fake::Reply fault;
    size_t requests_per_failed_batch;
  };
  const Case cases[] = {
      {"400 is not retried", reply(400, "bad"), 1},
      {"401 is not retried", reply(401, "no"), 1},
      {"5xx is retried twice", reply(503), 3},
      {"200 without blob_names", reply(200, R"({"stored":3})"), 1},
      {"200 with a non-JSON body", reply(200, "<html>"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexingService svc;
    svc.fail_batches_with("g", c.fault);
    auto cfg = config();
    cfg->base_url = svc.url();
    auto m = manager(cfg);
    std::vector<Blob> blobs = blobs_of(10, 8, "f");
    for (auto& b : blobs_of(5, 8, "g")) blobs.push_back(b);
    strategy::AdaptiveStrategy strategy(blobs.size(), std::nullopt, std::nullopt, true);
    http::testing::LogCapture logs("korvod::index::manager", spdlog::level::err);
    UploadSummary s = upload_blobs_adaptive(m, blobs, strategy);
    EXPECT_EQ(s.failed_batches, 1u);
    EXPECT_EQ(s.blob_names.size(), 10u);
    EXPECT_EQ(svc.seen("/batch-upload").size(), 1 + c.requests_per_failed_batch);
    // The failed batch has index 1 in the run and is logged as "Batch 2", since users see batches
    // counted from 1.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"error Batch 2 upload failed"});
  }
}

TEST_F(UploadTest, RateLimitedBatchWaitsAndSucceeds) {
  fake::Reply limited = reply(429);
  limited.retry_after = "2";
  // One queued 429 carrying Retry-After: 2 answers the first request, and the service then accepts
  // the retry: two requests in all, with the same body and session id but a new request id.
  service.queue("/batch-upload", {limited});
  auto m = manager();
  strategy::AdaptiveStrategy strategy(5, std::nullopt, std::nullopt, true);
  http::testing::LogCapture logs("korvod::index::manager", spdlog::level::warn);
  UploadSummary s = upload_blobs_adaptive(m, blobs_of(5), strategy);
  EXPECT_EQ(s.failed_batches, 0u);
  EXPECT_EQ(s.blob_names.size(), 5u);
  auto seen = service.seen("/batch-upload");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, seen[1].body);
  EXPECT_NE(seen[0].header("x-request-id"), seen[1].header("x-request-id"));
  EXPECT_EQ(seen[0].header("x-request-session-id"), seen[1].header("x-request-session-id"));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"warning Rate limited (attempt 1/3), retrying in 2000ms..."});
}

TEST_F(UploadTest, OversizedBatchIsNotSent) {
  // "huge.txt" adds 8 path bytes to kMaxBatchBytes of content, 1,048,584 bytes in all, so that
  // blob forms a batch of its own. The batch is never sent and counts as one failure, and the
  // service only receives the batch holding small.txt.
  std::vector<Blob> blobs = {{"huge.txt", std::string(kMaxBatchBytes, 'h')}, {"small.txt", "s"}};
  auto m = manager();
  strategy::AdaptiveStrategy strategy(2, std::nullopt, std::nullopt, true);
  UploadSummary s = upload_blobs_adaptive(m, blobs, strategy);
  EXPECT_EQ(s.failed_batches, 1u);
  EXPECT_EQ(s.blob_names, std::vector<std::string>{calculate_blob_name("small.txt", "s")});
  auto seen = service.seen("/batch-upload");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].blob_paths(), std::vector<std::string>{"small.txt"});
}

TEST_F(UploadTest, UnreachableServiceFailsEveryBatch) {
  auto cfg = config();
  // Every connection to this port is refused, so no batch ever gets an answer.
  cfg->base_url = "http://127.0.0.1:1";  // nothing listens on port 1
  auto m = manager(cfg);
  strategy::AdaptiveStrategy strategy(25, std::nullopt, std::nullopt, true);
  http::testing::LogCapture logs("korvod::index::manager", spdlog::level::info);
  UploadSummary s = upload_blobs_adaptive(m, blobs_of(25), strategy);
  // 25 blobs make three batches. Two start and fail without reaching the service, which meets
  // kUnreachableAfterBatches = 2; the third is then counted as failed without being sent, which is
  // why three failures appear but only two "Starting batch" lines.
  EXPECT_EQ(s.failed_batches, 3u);
  EXPECT_TRUE(s.blob_names.empty());
  // Two batches that never reached the service stop the upload: the third
  // is not tried.
  EXPECT_TRUE(s.unreachable.has_value());
  EXPECT_EQ(lines_with(logs.lines(), "Starting batch").size(), 2u);
  auto stop = lines_with(logs.lines(), "error Indexing service unreachable (");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_TRUE(stop[0].ends_with("): stopping the upload, 1 batches not sent")) << stop[0];
}

// ---- index_project ----

TEST_F(UploadTest, EmptyProjectIsAnErrorAndWritesNoIndex) {
  // The project holds only the .korvod folder made in SetUp; the run ends as an error before
  // writing an index or sending anything.
  auto m = manager();
  IndexResult r = index_project(m);
  EXPECT_EQ(r.status, IndexStatus::Error);
  EXPECT_EQ(r.message, "No text files found in project: " + dir.str() + " holds no files");
  EXPECT_FALSE(r.stats.has_value());
  EXPECT_FALSE(testing::exists(dir / ".korvod/index.bin"));
  EXPECT_TRUE(service.seen("/batch-upload").empty());
}

// Four runs on one project: a first upload, a reuse of everything, a changed modification time,
// and new content.
TEST_F(UploadTest, FirstRunUploadsSecondRunReusesTouchedFileIsResent) {
  testing::write_file(dir / "src/a.cpp", "int a() { return 1; }\n");
  testing::write_file(dir / "src/b.py", "def b():\n    return 2\n");
  testing::write_file(dir / "README.md", "# demo\n");

  IndexResult first = index_project(manager());
  EXPECT_EQ(first.status, IndexStatus::Success);
  EXPECT_EQ(first.message, "Indexed 3 blobs (cached: 0, new: 3)");
  ASSERT_TRUE(first.stats.has_value());
  EXPECT_EQ(first.stats->total_blobs, 3u);
  EXPECT_EQ(first.stats->new_blobs, 3u);
  EXPECT_FALSE(first.stats->failed_batches.has_value());
  auto uploads = service.seen("/batch-upload");
  // Three small files fit one batch, so one request carries all three paths.
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::string> paths = uploads[0].blob_paths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{"src/a.cpp", "src/b.py", "README.md"}));
  EXPECT_EQ(uploads[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(uploads[0].header("Content-Type"), "application/json");

  // The saved index records each file with the blob names it uploaded; a one-chunk file has a
  // single name computed from its path and content.
  IndexData saved = load_index(dir / ".korvod/index.bin", compute_config_hash(800));
  ASSERT_EQ(saved.files.size(), 3u);
  EXPECT_EQ(saved.files["src/a.cpp"].blob_names,
            std::vector<std::string>{calculate_blob_name("src/a.cpp", "int a() { return 1; }\n")});

  // A save writes a new file and renames it into place: a new inode.
  auto index_inode = [&] {
    // Gives 0 when stat fails, so a missing index file also reads as a changed inode.
    struct stat st{};
    return ::stat((dir / ".korvod/index.bin").c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t first_inode = index_inode();

  // Capture starts after the first run, so the counts of "No new files" cover only the later runs.
  http::testing::LogCapture logs("korvod::index::manager", spdlog::level::info);
  IndexResult second = index_project(manager());
  EXPECT_EQ(second.status, IndexStatus::Success);
  EXPECT_EQ(second.message, "Indexed 3 blobs (cached: 3, new: 0)");
  EXPECT_EQ(second.stats->cached_blobs, 3u);
  EXPECT_EQ(service.seen("/batch-upload").size(), 1u);
  EXPECT_EQ(lines_with(logs.lines(), "No new files").size(), 1u);
  EXPECT_EQ(index_inode(), first_inode) << "an unchanged index is not written again";
  // A run not asked to list the files counts the same and lists none.
  IndexResult unlisted = index_project(manager(), RunControl{}, /*list_files=*/false);
  EXPECT_EQ(unlisted.status, IndexStatus::Success);
  EXPECT_EQ(unlisted.message, second.message);
  ASSERT_TRUE(unlisted.stats.has_value());
  EXPECT_EQ(unlisted.stats->total_blobs, 3u);
  EXPECT_EQ(unlisted.stats->cached_blobs, 3u);
  EXPECT_TRUE(unlisted.files.empty());
  EXPECT_EQ(second.files.size(), 3u);
  EXPECT_EQ(service.seen("/batch-upload").size(), 1u);
  EXPECT_EQ(lines_with(logs.lines(), "No new files").size(), 2u);
  EXPECT_EQ(index_inode(), first_inode);

  // New modification time, same content: read and named again, not sent;
  // the index records the new time.
  ::utimensat(AT_FDCWD, (dir / "src/a.cpp").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1700000000, 123}}.data(),
              0);
  IndexResult third = index_project(manager());
  EXPECT_EQ(third.message, "Indexed 3 blobs (cached: 3, new: 0)");
  EXPECT_EQ(service.seen("/batch-upload").size(), 1u);
  EXPECT_NE(index_inode(), first_inode);
  saved = load_index(dir / ".korvod/index.bin", compute_config_hash(800));
  EXPECT_EQ(saved.files["src/a.cpp"].mtime_secs, 1700000000u);
  EXPECT_EQ(saved.files["src/a.cpp"].mtime_nanos, 123u);

  // New content: sent, whether the files are listed or not.
  for (const bool list_files : {true, false}) {
    SCOPED_TRACE(list_files ? "listed" : "not listed");
    const std::string text = list_files ? "int a() { return 2; }\n" : "int a() { return 3; }\n";
    testing::write_file(dir / "src/a.cpp", text);
    IndexResult fourth = index_project(manager(), RunControl{}, list_files);
    EXPECT_EQ(fourth.message, "Indexed 3 blobs (cached: 2, new: 1)");
    uploads = service.seen("/batch-upload");
    ASSERT_EQ(uploads.size(), list_files ? 2u : 3u);
    EXPECT_EQ(uploads.back().blob_paths(), std::vector<std::string>{"src/a.cpp"});
    saved = load_index(dir / ".korvod/index.bin", compute_config_hash(800));
    ASSERT_EQ(saved.files.size(), 3u);
    EXPECT_EQ(saved.files["src/a.cpp"].blob_names,
              std::vector<std::string>{calculate_blob_name("src/a.cpp", text)});
  }
}

TEST_F(UploadTest, ChangedFileSendsOnlyTheChunksTheServiceLacks) {
  // With at most 2 lines per blob, the 4-line file splits into long.txt#chunk1of2 and
  // long.txt#chunk2of2. Changing only the fourth line changes only the second chunk's name, so the
  // first is reused (cached: 1) and only the second is sent.
  auto cfg = config(2);
  testing::write_file(dir / "long.txt", "one\ntwo\nthree\nfour\n");
  ASSERT_EQ(index_project(manager(cfg)).message, "Indexed 2 blobs (cached: 0, new: 2)");
  testing::write_file(dir / "long.txt", "one\ntwo\nthree\nFOUR\n");
  IndexResult r = index_project(manager(cfg));
  EXPECT_EQ(r.message, "Indexed 2 blobs (cached: 1, new: 1)");
  auto uploads = service.seen("/batch-upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].blob_paths(), std::vector<std::string>{"long.txt#chunk2of2"});
}

TEST_F(UploadTest, FailedBatchLeavesItsFilesOutAndTheNextRunSendsThem) {
  write_files(25);
  // Only the first request gets the queued 400; later batches are accepted, three requests in all.
  service.queue("/batch-upload", {reply(400, "rejected")});  // the first batch fails
  IndexResult r = index_project(manager());
  auto uploads = service.seen("/batch-upload");
  ASSERT_EQ(uploads.size(), 3u);
  std::vector<std::string> failed_paths = uploads[0].blob_paths();
  // How many blobs the failed batch held is read from the request itself, so the expected counts
  // do not rest on how the 25 files were split.
  const size_t failed = failed_paths.size();
  const size_t uploaded = 25 - failed;
  EXPECT_EQ(r.status, IndexStatus::Partial);
  EXPECT_EQ(r.message,
            "Indexed " + std::to_string(uploaded) +
                " blobs with 1 failed batches (cached: 0, new: " + std::to_string(uploaded) + ")");
  ASSERT_TRUE(r.stats.has_value());
  EXPECT_EQ(r.stats->failed_batches, std::optional<size_t>(1));
  IndexData saved = load_index(dir / ".korvod/index.bin", compute_config_hash(800));
  EXPECT_EQ(saved.files.size(), uploaded);
  for (const auto& p : failed_paths) EXPECT_FALSE(saved.files.contains(p)) << p;
  // The result lists all 25 files, but the saved index leaves out every file of the failed batch,
  // so the next run sends exactly those files again in one batch.
  EXPECT_EQ(r.files.size(), 25u);  // a search still lists every file

  IndexResult again = index_project(manager());
  EXPECT_EQ(again.status, IndexStatus::Success);
  EXPECT_EQ(again.message, "Indexed 25 blobs (cached: " + std::to_string(uploaded) +
                               ", new: " + std::to_string(failed) + ")");
  uploads = service.seen("/batch-upload");
  ASSERT_EQ(uploads.size(), 4u);
  auto resent = uploads[3].blob_paths();
  EXPECT_EQ(std::set<std::string>(resent.begin(), resent.end()),
            std::set<std::string>(failed_paths.begin(), failed_paths.end()));
  EXPECT_EQ(load_index(dir / ".korvod/index.bin", compute_config_hash(800)).files.size(), 25u);
}

TEST_F(UploadTest, EveryBatchFailingSavesAnIndexWithoutThem) {
  testing::write_file(dir / "a.txt", "a");
  // A 200 reply whose body has no blob_names counts as a failed batch. The index is still written,
  // but holds no file.
  service.fail_batches_with("a.txt", reply(200, R"({"names":[]})"));
  IndexResult r = index_project(manager());
  EXPECT_EQ(r.status, IndexStatus::Partial);
  EXPECT_EQ(r.message, "Indexed 0 blobs with 1 failed batches (cached: 0, new: 0)");
  EXPECT_TRUE(testing::exists(dir / ".korvod/index.bin"));
  EXPECT_TRUE(load_index(dir / ".korvod/index.bin", compute_config_hash(800)).files.empty());
}

TEST_F(UploadTest, CancelStopsBetweenBatchesAndKeepsWhatWasUploaded) {
  // The 400 ms delay leaves time to cancel while the second batch is in flight.
  write_files(30);  // three batches of ten, one at a time
  service.delay_batches_with(".txt", milliseconds(400));
  CancelToken token;
  RunControl control;
  control.cancel = &token;
  std::thread canceller([&] {
    if (wait_for_uploads(2)) token.cancel();  // the first batch is done, the second in flight
  });
  IndexResult r = index_project(manager(), control);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.status, IndexStatus::Error);
  EXPECT_EQ(r.message, "Indexing cancelled");
  auto uploads = service.seen("/batch-upload");
  // Cancelling keeps the first batch's files in the saved index; the next run reuses those 10 and
  // sends the other 20.
  ASSERT_EQ(uploads.size(), 2u);  // the third batch never started
  std::vector<std::string> first = uploads[0].blob_paths();
  IndexData saved = load_index(dir / ".korvod/index.bin", compute_config_hash(800));
  std::set<std::string> saved_paths;
  for (const auto& [path, entry] : saved.files) saved_paths.insert(path);
  EXPECT_EQ(saved_paths, std::set<std::string>(first.begin(), first.end()));

  IndexResult next = index_project(manager());
  EXPECT_EQ(next.message, "Indexed 30 blobs (cached: 10, new: 20)");
}

TEST_F(UploadTest, CheckpointsSaveTheFilesUploadedSoFar) {
  // An interval of 0 lets the run save the index after every finished batch, so the watcher can
  // read a mid-run index from disk.
  set_checkpoint_interval_for_testing(milliseconds(0));
  write_files(30);
  service.delay_batches_with(".txt", milliseconds(300));
  std::set<std::string> during;
  std::vector<Seen> uploads_then;
  std::thread watcher([&] {
    // The third request reaching the service means the first two batches have finished; the index
    // read then must hold exactly their files.
    if (!wait_for_uploads(3)) return;  // batches 1 and 2 done, 3 in flight
    uploads_then = service.seen("/batch-upload");
    for (const auto& [path, entry] :
         load_index(dir / ".korvod/index.bin", compute_config_hash(800)).files)
      during.insert(path);
  });
  IndexResult r = index_project(manager());
  watcher.join();
  EXPECT_EQ(r.status, IndexStatus::Success);
  ASSERT_EQ(uploads_then.size(), 3u);
  std::set<std::string> expected;
  for (size_t i = 0; i < 2; ++i)
    for (const auto& p : uploads_then[i].blob_paths()) expected.insert(p);
  EXPECT_EQ(during, expected);
}

TEST_F(UploadTest, FileChangedBeforeItsBatchIsSentAsItIsNow) {
  // Twelve files make two batches. The writer rewrites a file that is not in the first batch once
  // that batch reaches the service; the 300 ms delay leaves time before the second batch is built.
  write_files(12);  // two batches
  service.delay_batches_with(".txt", milliseconds(300));
  std::string changed;
  std::thread writer([&] {
    if (!wait_for_uploads(1)) return;
    auto first = service.seen("/batch-upload")[0].blob_paths();
    for (size_t i = 0; i < 12; ++i) {
      std::string rel = "f" + std::to_string(100 + i) + ".txt";
      if (std::find(first.begin(), first.end(), rel) == first.end()) {
        testing::write_file(dir / rel, "rewritten while the run went on\n");
        changed = rel;
        break;
      }
    }
  });
  IndexResult r = index_project(manager());
  writer.join();
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(r.status, IndexStatus::Success);
  const std::string name = calculate_blob_name(changed, "rewritten while the run went on\n");
  std::vector<std::string> contents;
  for (const auto& upload : service.seen("/batch-upload")) {
    const nlohmann::json body = nlohmann::json::parse(upload.body);
    for (const auto& b : body["blobs"])
      if (b["path"] == changed) contents.push_back(b["content"]);
  }
  // The content the run first read never goes out: the only body sent for that path holds the
  // rewritten text, and the index records the name of that text.
  EXPECT_EQ(contents, std::vector<std::string>{"rewritten while the run went on\n"});
  IndexData saved = load_index(dir / ".korvod/index.bin", compute_config_hash(800));
  EXPECT_EQ(saved.files[changed].blob_names, std::vector<std::string>{name});
  EXPECT_EQ(saved.files.size(), 12u);
}

TEST_F(UploadTest, FileChangedJustBeforeTheFirstBatchIsSentAsItIsNow) {
  // The only file of the run is rewritten once every file is processed and
  // before the upload builds its one batch: as content held since a first
  // index read it (checked by time and size), and as a file read again
  // against a stored index (checked by content).
  struct Case {
    const char* name;
    bool stored_first;
  };
  // In the first case the file's content is kept from the first read; in the second a stored index
  // already exists and the file was changed before the run.
  for (const Case& c : {Case{"first index", false}, Case{"stored index", true}}) {
    SCOPED_TRACE(c.name);
    TempDir project;
    std::filesystem::create_directories(project / ".korvod");
    auto m = IndexManager::create(config(), project.str());
    ASSERT_TRUE(m.has_value());
    testing::write_file(project / "a.txt", "as first written\n");
    if (c.stored_first) {
      ASSERT_EQ(index_project(*m).status, IndexStatus::Success);
      testing::write_file(project / "a.txt", "as read by the second run\n");
    }
    const size_t before = service.seen("/batch-upload").size();
    const std::string now = "rewritten before its batch was built\n";
    auto logger = log::logger("korvod::index::manager");
    const auto level = logger->level();
    // The part matches the "Uploading N batches (adaptive: ..." line logged after processing and
    // before "Starting batch 1/1", so the rewrite lands between the two steps.
    auto hook = std::make_shared<OnLogLine>("batches (adaptive",
                                            [&] { testing::write_file(project / "a.txt", now); });
    logger->sinks().push_back(hook);
    // The manager logger is raised to info so that line is emitted; the hook is removed and the
    // old level put back after the run.
    logger->set_level(spdlog::level::info);
    IndexResult r = index_project(*m);
    std::erase(logger->sinks(), std::shared_ptr<spdlog::sinks::sink>(hook));
    logger->set_level(level);

    EXPECT_EQ(r.status, IndexStatus::Success) << r.message;
    std::vector<std::string> contents;
    const auto seen = service.seen("/batch-upload");
    // Only requests from this run are counted: the stored case already uploaded once.
    for (size_t i = before; i < seen.size(); ++i) {
      const nlohmann::json body = nlohmann::json::parse(seen[i].body);
      for (const auto& b : body["blobs"]) contents.push_back(b["content"]);
    }
    EXPECT_EQ(contents, std::vector<std::string>{now});
    IndexData saved = load_index(project / ".korvod/index.bin", compute_config_hash(800));
    EXPECT_EQ(saved.files["a.txt"].blob_names,
              std::vector<std::string>{calculate_blob_name("a.txt", now)});
  }
}

TEST_F(UploadTest, ReportsItsPhases) {
  write_files(12);
  std::mutex mu;
  std::vector<std::string> messages;
  RunControl control;
  // Consecutive duplicate messages are merged; the mutex guards messages because updates may come
  // from more than one thread.
  control.progress = [&](const ProgressUpdate& u) {
    std::lock_guard lock(mu);
    if (messages.empty() || messages.back() != u.message) messages.push_back(u.message);
  };
  index_project(manager(), control);
  // When a message is missing, at gives messages.size(), so each EXPECT_LT also requires its
  // left-hand message to be present and the last check requires the final one.
  auto at = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) - messages.begin();
  };
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Scanning files");
  EXPECT_LT(at("Scanning files"), at("Processing 0 of 12 files"));
  EXPECT_LT(at("Processing 0 of 12 files"), at("Uploading batch 1 of 2"));
  EXPECT_LT(at("Uploading batch 1 of 2"), at("Uploading batch 2 of 2"));
  EXPECT_LT(at("Uploading batch 2 of 2"), static_cast<long>(messages.size()));
}

TEST(WithThousands, Groups) {
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {68032, "68,032"}, {1234567, "1,234,567"}};
  // Commas every three digits from the right; numbers under 1,000 are left as they are.
  for (const auto& [n, text] : cases) EXPECT_EQ(with_thousands(n), text);
}

TEST_F(UploadTest, SaveFailureIsAnErrorWithStats) {
  testing::write_file(dir / "a.txt", "a");
  // A non-empty directory where the index file should go cannot be replaced.
  testing::write_file(dir / ".korvod/index.bin/keep", "");
  http::testing::LogCapture logs("korvod::index::manager", spdlog::level::err);
  IndexResult r = index_project(manager());
  EXPECT_EQ(r.status, IndexStatus::Error);
  EXPECT_EQ(r.message, "Failed to save index (indexed 1 blobs, 0 failed batches)");
  ASSERT_TRUE(r.stats.has_value());
  EXPECT_EQ(r.stats->total_blobs, 1u);
  EXPECT_EQ(lines_with(logs.lines(), "error Failed to save index: ").size(), 1u);
}

TEST_F(UploadTest, NoProcessableFileIsAnError) {
  // Text by name, but binary by content.
  testing::write_file(dir / "blob.txt", std::string(64, '\0'));
  IndexResult r = index_project(manager());
  EXPECT_EQ(r.status, IndexStatus::Error);
  EXPECT_EQ(r.message, "No files could be processed: skipped 1 binary file");
  EXPECT_FALSE(r.stats.has_value());
}

TEST_F(UploadTest, RunLogsItsStepsInOrder) {
  testing::write_file(dir / "a.txt", "a");
  http::testing::LogCapture logs("korvod::index::manager", spdlog::level::info);
  index_project(manager());
  // Exact sequence for a one-blob project: the strategy starts at concurrency 1 with a 30 s
  // timeout, and a single batch is started.
  std::vector<std::string> expected = {
      "info Starting project indexing: " + dir.str(),
      "info Scanning files...",
      "info Found 1 files to process",
      "info Skipped nothing",
      "info Incremental indexing: 0 cached blobs, 1 new blobs",
      "info Uploading 1 new chunks (adaptive: true, initial concurrency: 1, timeout: 30s)",
      "info Uploading 1 batches (adaptive: concurrency=1, timeout=30s)",
      "info Starting batch 1/1...",
      "info Indexing complete: 1 files, 1 total blobs",
  };
  EXPECT_EQ(logs.lines(), expected);
}

// A project big enough for its upload to start while files are still being
// processed: `files` files of three one-line blobs each (with one line per
// blob), spread over a few folders.
class PipelineTest : public UploadTest {
 protected:
  // 1,200 files of three blobs each make 3,600 blobs, above kStrategySettledAt = 2,000.
  static constexpr size_t kFiles = 1200;  // 3,600 blobs: above kStrategySettledAt

  void SetUp() override {
    UploadTest::SetUp();
    // Small chunks, and processing kept at most a chunk ahead of the upload,
    // so that the run crosses many chunk boundaries while uploading.
    set_pipeline_limits_for_testing(PipelineLimits{50, 1});
    for (size_t i = 0; i < kFiles; ++i) testing::write_file(dir / rel(i), content(i, "one"));
  }
  void TearDown() override {
    set_pipeline_limits_for_testing(std::nullopt);
    UploadTest::TearDown();
  }
  // Spreads files over d0 to d3 by i mod 4; the names start at f1000 so all have the same length.
  // rel(700) is "d0/f1700.txt".
  static std::string rel(size_t i) {
    return "d" + std::to_string(i % 4) + "/f" + std::to_string(1000 + i) + ".txt";
  }
  // Three lines whose first line holds tag and i, so every file's first blob differs. With
  // config(1) each line is a blob of its own.
  static std::string content(size_t i, const std::string& tag) {
    return "a " + tag + std::to_string(i) + "\nb\nc\n";
  }
  IndexManager lines_manager() { return manager(config(1)); }

  // (path, content) of every blob of every upload the service saw.
  using Sent = std::vector<std::pair<std::string, std::string>>;
  // Keeps the requests in the order the service saw them, which is not the order of the batches.
  std::vector<Sent> sent_batches() {
    std::vector<Sent> out;
    for (const auto& upload : service.seen("/batch-upload")) {
      const nlohmann::json body = nlohmann::json::parse(upload.body);
      Sent batch;
      for (const auto& b : body["blobs"]) batch.emplace_back(b["path"], b["content"]);
      out.push_back(std::move(batch));
    }
    return out;
  }
  // The file a blob path belongs to ("d0/f1000.txt#chunk2of3").
  static std::string file_of(const std::string& blob_path) {
    // A path with no '#' is returned whole.
    return blob_path.substr(0, blob_path.find('#'));
  }
  // The files all of whose blobs are in these batches.
  static std::set<std::string> whole_files(const std::vector<Sent>& batches) {
    std::map<std::string, size_t> blobs;
    for (const auto& batch : batches)
      for (const auto& [path, text] : batch) ++blobs[file_of(path)];
    std::set<std::string> out;
    for (const auto& [path, n] : blobs)
      if (n == 3) out.insert(path);
    return out;
  }
};

TEST_F(PipelineTest, BatchesAreThoseOfTheWholeRunWhereverChunksEnd) {
  auto m = lines_manager();
  IndexResult r = index_project(m);
  ASSERT_EQ(r.status, IndexStatus::Success) << r.message;
  EXPECT_EQ(r.message, "Indexed 3600 blobs (cached: 0, new: 3600)");

  // Every blob of the run in walk order, grouped by the batch rule: a
  // chunk's end must neither close a batch early nor lose the blobs of a
  // file whose batch is completed by the next chunk.
  auto scan = m.scan_files();
  ASSERT_TRUE(scan.has_value());
  std::vector<Blob> all;
  for (const std::string& path : scan->files) {
    auto p = process_file_standalone(path, m.project_root(), FileMap{}, 1);
    ASSERT_TRUE(p && p->new_blobs);
    for (Blob& b : *p->new_blobs) all.push_back(std::move(b));
  }
  strategy::AdaptiveStrategy strategy(all.size(), std::nullopt, std::nullopt, true);
  std::vector<Sent> expected;
  for (const Batch& b : build_batches(std::move(all), strategy.batch_size())) {
    Sent batch;
    for (const Blob& blob : b.blobs) batch.emplace_back(blob.path, blob.content);
    expected.push_back(std::move(batch));
  }
  std::vector<Sent> sent = sent_batches();
  std::sort(sent.begin(), sent.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);

  // Each saved entry holds the names a standalone processing gives, so every file was recorded
  // whatever step boundary it fell at.
  IndexData saved = load_index(dir / ".korvod/index.bin", compute_config_hash(1));
  EXPECT_EQ(saved.files.size(), kFiles);
  for (const std::string& path : scan->files) {
    auto p = process_file_standalone(path, m.project_root(), FileMap{}, 1);
    EXPECT_EQ(saved.files[p->path].blob_names, p->entry.blob_names) << p->path;
  }
}

TEST_F(PipelineTest, LogsTheRunsFiguresOnceEveryFileIsProcessed) {
  http::testing::LogCapture logs("korvod::index::manager", spdlog::level::info);
  index_project(lines_manager());
  const std::vector<std::string> lines = logs.lines();
  // Gives -1 for a missing part, so a missing line fails the checks below.
  auto at = [&](const std::string& part) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(part) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  EXPECT_EQ(lines_with(lines, "Incremental indexing: 0 cached blobs, 3600 new blobs").size(), 1u);
  EXPECT_EQ(lines_with(lines,
                       "Uploading 3600 new chunks (adaptive: true, initial concurrency: 1, "
                       "timeout: 90s)")
                .size(),
            1u);
  // The first batch starts before the run's totals are logged: the upload begins before processing
  // ends. The 90 s timeout matches 3,600 blobs.
  EXPECT_LT(at("Starting batch 1/"), at("Incremental indexing"));
  EXPECT_LT(at("Incremental indexing"), at("Indexing complete: 1200 files, 3600 total blobs"));
}

// The pipeline starts the upload with the strategy for kStrategySettledAt blobs; this checks that
// it equals the strategy for a far larger total in batch size, target concurrency and timeout.
TEST(Pipeline, TheStrategyIsSettledFromTheFirstUpload) {
  // The upload starts before the total is known, with the settings the
  // total would have given.
  strategy::AdaptiveStrategy settled(kStrategySettledAt, std::nullopt, std::nullopt, true);
  strategy::AdaptiveStrategy largest(100'000'000, std::nullopt, std::nullopt, true);
  EXPECT_EQ(settled.batch_size(), largest.batch_size());
  EXPECT_EQ(settled.target_concurrency(), largest.target_concurrency());
  EXPECT_EQ(settled.timeout_ms(), largest.timeout_ms());
}

TEST_F(PipelineTest, AFailedBatchMidRunLeavesOnlyItsFilesOut) {
  // Every batch holding a blob of this file fails; the batches around it
  // succeed while later chunks are still being processed.
  const std::string failing = rel(700);
  service.fail_batches_with(failing, reply(400, "rejected"));
  IndexResult r = index_project(lines_manager());
  EXPECT_EQ(r.status, IndexStatus::Partial);
  ASSERT_TRUE(r.stats.has_value());
  std::vector<Sent> sent = sent_batches();
  std::vector<Sent> failed, uploaded;
  for (Sent& batch : sent) {
    const bool bad = std::any_of(batch.begin(), batch.end(),
                                 [&](const auto& blob) { return file_of(blob.first) == failing; });
    (bad ? failed : uploaded).push_back(std::move(batch));
  }
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(r.stats->failed_batches, std::optional<size_t>(failed.size()));
  // Every file with a blob in a failed batch is left out, including files that only share a batch
  // with the failing file and files whose other blobs were accepted; all other files are saved.
  std::set<std::string> touched_by_failure;
  for (const Sent& batch : failed)
    for (const auto& blob : batch) touched_by_failure.insert(file_of(blob.first));

  IndexData saved = load_index(dir / ".korvod/index.bin", compute_config_hash(1));
  EXPECT_EQ(saved.files.size(), kFiles - touched_by_failure.size());
  for (const std::string& path : touched_by_failure) EXPECT_FALSE(saved.files.contains(path));
  EXPECT_EQ(r.files.size(), kFiles);  // a search still lists every file
}

TEST_F(PipelineTest, AFileChangedAfterProcessingIsSentAsItIsNow) {
  // The last file in walk order changes once the upload is under way: it is
  // then either processed after the change or found changed when its batch
  // starts; either way only its new content goes out and the index names it.
  service.delay_batches_with(".txt", milliseconds(20));
  auto m = lines_manager();
  auto scan = m.scan_files();
  ASSERT_TRUE(scan.has_value());
  const std::string last = *relative_path(scan->files.back(), m.project_root());
  const std::string now = "rewritten\nwhile the run\nwent on\n";
  std::thread writer([&] {
    if (wait_for_uploads(1)) testing::write_file(dir / last, now);
  });
  IndexResult r = index_project(m);
  writer.join();
  ASSERT_EQ(r.status, IndexStatus::Success) << r.message;
  std::vector<std::string> contents;
  for (const Sent& batch : sent_batches())
    for (const auto& [path, text] : batch)
      if (file_of(path) == last) contents.push_back(text);
  std::sort(contents.begin(), contents.end());
  // The three new lines are the only blobs sent for that file, and the saved names match
  // processing the file as it now stands.
  EXPECT_EQ(contents, (std::vector<std::string>{"rewritten", "went on", "while the run"}));
  IndexData saved = load_index(dir / ".korvod/index.bin", compute_config_hash(1));
  auto as_now = process_file_standalone(dir / last, m.project_root(), FileMap{}, 1);
  ASSERT_TRUE(as_now.has_value());
  EXPECT_EQ(saved.files[last].blob_names, as_now->entry.blob_names);
}

TEST_F(PipelineTest, AnUnreachableServiceEndsTheRunWhileProcessingWaitsForRoom) {
  // The upload gives up after its first batches while processing is held
  // back by the upload: the rest of the files are still planned (and none
  // sent), the run ends and nothing is recorded as uploaded.
  auto cfg = config(1);
  // With every batch refused, the upload stops after kUnreachableAfterBatches starts while
  // processing is still being held back.
  cfg->base_url = "http://127.0.0.1:1";  // nothing listens on port 1
  http::testing::LogCapture logs("korvod::index::manager", spdlog::level::info);
  IndexResult r = index_project(manager(cfg));
  EXPECT_EQ(r.status, IndexStatus::Partial) << r.message;
  EXPECT_NE(r.message.find("indexing service unreachable"), std::string::npos) << r.message;
  const size_t batch_size =
      strategy::AdaptiveStrategy(3 * kFiles, std::nullopt, std::nullopt, true).batch_size();
  ASSERT_TRUE(r.stats.has_value());
  // Every batch of the run counts as failed, including the batches never sent. With a batch size
  // of 100, for example, (3,600 + 99) / 100 = 36.
  EXPECT_EQ(r.stats->failed_batches, (3 * kFiles + batch_size - 1) / batch_size);
  EXPECT_EQ(r.stats->new_blobs, 0u);
  EXPECT_EQ(lines_with(logs.lines(), "Starting batch").size(), kUnreachableAfterBatches);
  // Nothing is recorded as uploaded, yet the result still lists every file for a search.
  EXPECT_TRUE(load_index(dir / ".korvod/index.bin", compute_config_hash(1)).files.empty());
  EXPECT_EQ(r.files.size(), kFiles);  // a search still lists every file
}

TEST_F(PipelineTest, CancelMidRunKeepsTheFilesWhoseBatchesEnded) {
  service.delay_batches_with(".txt", milliseconds(200));
  CancelToken token;
  RunControl control;
  control.cancel = &token;
  std::thread canceller([&] {
    if (wait_for_uploads(2)) token.cancel();  // the first batch is done, the second in flight
  });
  IndexResult r = index_project(lines_manager(), control);
  canceller.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.status, IndexStatus::Error);
  EXPECT_EQ(r.message, "Indexing cancelled");
  std::vector<Sent> sent = sent_batches();
  ASSERT_EQ(sent.size(), 2u);
  // Only files whose three blobs were all in the first, finished batch are saved; a file split
  // between that batch and the one in flight is left out. The next run reuses 3 blobs for each
  // saved file and sends the rest.
  const std::set<std::string> done = whole_files({sent[0]});
  ASSERT_FALSE(done.empty());
  IndexData saved = load_index(dir / ".korvod/index.bin", compute_config_hash(1));
  std::set<std::string> saved_paths;
  for (const auto& [path, entry] : saved.files) saved_paths.insert(path);
  EXPECT_EQ(saved_paths, done);

  IndexResult next = index_project(lines_manager());
  EXPECT_EQ(next.message, "Indexed 3600 blobs (cached: " + std::to_string(3 * done.size()) +
                              ", new: " + std::to_string(3600 - 3 * done.size()) + ")");
}

}  // namespace
}  // namespace korvo::index
