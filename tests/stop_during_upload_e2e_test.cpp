// korvod stopped in the middle of a first index: SIGTERM (what an MCP client
// sends when closing its input was not enough) ends it within two seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include "search_e2e_support.h"

namespace korvo::e2e {
namespace {

constexpr int kFiles = 300;

void make_many_files(const fs::path& root) {
  fs::create_directories(root / ".korvod");
  for (int i = 0; i < kFiles; ++i)
    write_file(
        root / "src" / ("f" + std::to_string(i) + ".c"),
        "int stop_test_" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n");
}

TEST(StopDuringUpload, SigtermEndsTheRunQuickly) {
  Backend backend;
  TempDir project("stop");
  make_many_files(project.path());
  // Two batches go through, the rest hang far longer than the test waits.
  backend.fault({{"path", "/batch-upload"}, {"action", "delay"}, {"delay_ms", 0}, {"count", 2}});
  backend.fault(
      {{"path", "/batch-upload"}, {"action", "delay"}, {"delay_ms", 30000}, {"count", 1000}});

  {
    McpSession korvod(backend.url(), {}, {{"SPDLOG_LEVEL", "korvod=info"}});
    nlohmann::json request = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "search_context"},
          {"arguments",
           {{"project_root_path", project.path().string()}, {"query", "stop test"}}}}}};
    korvod.process().write(request.dump() + "\n");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (backend.requests("/batch-upload") < 3) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << korvod.process().stderr_text();
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(300ms);  // the two quick answers are in

    auto signalled = std::chrono::steady_clock::now();
    ::kill(korvod.process().pid(), SIGTERM);
    int status = korvod.process().wait(10s);
    auto took = std::chrono::steady_clock::now() - signalled;
    EXPECT_NE(status, -1) << "korvod did not end after SIGTERM";
    EXPECT_LT(took, 2s) << "SIGTERM to exit took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
  }
}

}  // namespace
}  // namespace korvo::e2e
