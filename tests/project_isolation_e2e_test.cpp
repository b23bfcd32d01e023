// Two projects in one korvo-backend: ask_project, plan and enhance_prompt on
// one of them answer from that project's code only, never from its
// neighbour's, through korvod as an MCP server process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "search_e2e_support.h"

namespace {

namespace fs = std::filesystem;
using korvo::e2e::Backend;
using korvo::e2e::McpSession;
using korvo::e2e::TempDir;
using korvo::e2e::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

// Both projects have a decoder of their own, described in the same words, so
// that a search over the whole store would find both.
void make_go_project(const fs::path& root) {
  fs::create_directories(root / ".korvod");
  write_file(root / "encoding/json/decode.go",
             "// decodeValue decodes one JSON value into the target, reporting\n"
             "// a syntax error with its offset.\n"
             "func decodeValue(data []byte, target any) error {\n"
             "  return unmarshalInto(data, target)\n"
             "}\n");
  write_file(root / "encoding/json/scanner.go",
             "// scanNext reads the next token of the input.\n"
             "func scanNext(s *scanner) int { return s.step(s) }\n");
}

void make_kernel_project(const fs::path& root) {
  fs::create_directories(root / ".korvod");
  write_file(root / "arch/arm/probes/decode.h",
             "/* decodeValue decodes one instruction value, reporting a syntax\n"
             " * error with its offset. */\n"
             "int decodeValue(const unsigned char *data, struct decode_target *target);\n");
  write_file(root / "kernel/sched/core.c",
             "/* schedule picks the next task to run. */\n"
             "void schedule(void) { pick_next_task(); }\n");
}

class ProjectIsolation : public ::testing::Test {
 protected:
  ProjectIsolation() {
    make_go_project(go_.path());
    make_kernel_project(kernel_.path());
  }

  // Indexes both projects into the one backend, the neighbour last, so
  // that its blobs are the newest in the store.
  void index_both(McpSession& korvod, const fs::path& asked, const fs::path& neighbour) {
    for (const fs::path& root : {asked, neighbour}) {
      std::string found = korvod.search(root, "decodeValue");
      ASSERT_THAT(found, HasSubstr("decode")) << found;
    }
  }

  Backend backend_;
  TempDir go_{"go"};
  TempDir kernel_{"kernel"};
};

TEST_F(ProjectIsolation, AskPlanAndEnhanceCiteOnlyTheAskedProject) {
  McpSession korvod(backend_.url(), {}, {{"KORVO_ENABLE_TASK_TOOLS", "1"}});
  struct Case {
    const char* name;
    fs::path asked;
    fs::path neighbour;
    const char* own_file;
    const char* foreign_file;
  } cases[] = {
      {"go tree", go_.path(), kernel_.path(), "encoding/json/decode.go", "arch/arm/probes"},
      {"kernel tree", kernel_.path(), go_.path(), "arch/arm/probes/decode.h", "encoding/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    index_both(korvod, c.asked, c.neighbour);
    const std::string root = c.asked.string();
    const std::string request = "where does decodeValue report a syntax error with its offset";

    std::string answer =
        korvod.call("ask_project", {{"project_root_path", root}, {"question", request}});
    EXPECT_THAT(answer, HasSubstr(c.own_file));
    EXPECT_THAT(answer, Not(HasSubstr(c.foreign_file)));

    std::string plan = korvod.call("plan", {{"project_root_path", root}, {"requirement", request}});
    EXPECT_THAT(plan, HasSubstr(c.own_file));
    EXPECT_THAT(plan, Not(HasSubstr(c.foreign_file)));

    std::string enhanced =
        korvod.call("enhance_prompt", {{"project_root_path", root}, {"prompt", request}});
    EXPECT_THAT(enhanced, HasSubstr(c.own_file));
    EXPECT_THAT(enhanced, Not(HasSubstr(c.foreign_file)));
  }
}

// Without a project there is no code context: the rewrite names no stored
// file at all, although the store holds two projects.
TEST_F(ProjectIsolation, EnhanceWithoutAProjectUsesNoStoredCode) {
  McpSession korvod(backend_.url());
  index_both(korvod, go_.path(), kernel_.path());
  std::string enhanced =
      korvod.call("enhance_prompt", {{"prompt", "where does decodeValue report a syntax error"}});
  EXPECT_THAT(enhanced, HasSubstr("No code was sent with the request"));
  EXPECT_THAT(enhanced, Not(HasSubstr("decode.go")));
  EXPECT_THAT(enhanced, Not(HasSubstr("decode.h")));
}

}  // namespace
