/*
 * Tests SearchContextTool::execute end to end against a local TestServer or a fake indexing
 * service. The tests cover argument and path checks that must send no request, a success that
 * returns the retrieval text unchanged, and a backend failure that becomes one "Error: " text and
 * one ERROR log line. They also cover connection reuse across calls that share ToolClients, and a
 * cancelled call that leaves the project untouched. Each test builds a throwaway project directory
 * and a Config that points at the server.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/file_tables.h"
#include "http/log_capture.h"
#include "http/test_server.h"
#include "testing/fake_service.h"
#include "testing/temp_dir.h"
#include "tools/search_context.h"

namespace korvo::tools {
namespace {

namespace fs = std::filesystem;
using http::testing::answer;
using http::testing::LogCapture;
using http::testing::TestServer;

constexpr const char* kTarget = "korvod::tools::search_context";

// Besides the server URL and a token, fills the text file names, extensions and exclude patterns
// from the built-in tables, so indexing in these tests runs with the usual file rules.
std::shared_ptr<const Config> config_for(const std::string& base_url) {
  auto c = std::make_shared<Config>();
  c->base_url = base_url;
  c->token = "tok";
  for (const auto& n : config::builtin_text_filenames()) c->text_filenames.insert(n);
  for (const auto& e : config::builtin_text_extensions()) c->text_extensions.insert(e);
  c->exclude_patterns = config::builtin_exclude_patterns();
  return c;
}

class Project {
 public:
  // Creates the .korvod subdirectory up front and writes one small C++ file, so the project has
  // something to index and upload.
  Project() {
    fs::create_directories(root_ / ".korvod");
    std::ofstream(root_ / "auth.cpp") << "bool check_token(const std::string& t);\n";
  }
  std::string path() const { return root_.str(); }

 private:
  TempDir root_{"search"};
};

// Every case fails before any network activity, as the final check on the server shows. The third
// case, with both values missing, shows that query is checked before project_root_path.
TEST(SearchContextToolTest, ArgumentChecks) {
  Project project;
  const std::string file = project.path() + "/auth.cpp";
  struct Case {
    std::optional<std::string> path, query;
    std::string expected;
  };
  // Each case pairs a path and a query with the exact text execute must return.
  const Case cases[] = {
      {project.path(), std::nullopt, "Error: query is required"},
      {project.path(), "", "Error: query is required"},
      {std::nullopt, std::nullopt, "Error: query is required"},
      {std::nullopt, "q", "Error: project_root_path is required"},
      {"", "q", "Error: project_root_path is required"},
      // The existence test sees the path with "/" separators, before any
      // conversion to a WSL path.
      {"C:\\work\\app", "q", "Error: Project path does not exist: C:/work/app"},
      {"/nonexistent/korvo/project", "q",
       "Error: Project path does not exist: /nonexistent/korvo/project"},
      {file, "q", "Error: Project path is not a directory: " + file},
      // A query of blanks is not "missing".
      {"/nonexistent/x", "   ", "Error: Project path does not exist: /nonexistent/x"},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(SearchContextTool::execute({c.path, c.query}, config_for(server.url())), c.expected);
  }
  // No case reached the server, because argument and path errors are returned before an
  // IndexManager is created.
  EXPECT_TRUE(server.received().empty());
}

// The project path is passed with backslashes. The tool turns them into "/", so the logged path
// equals project.path(). The upload answers with one blob name, and the formatted_retrieval text
// of the retrieval answer must come back unchanged.
TEST(SearchContextToolTest, AnswersWithTheRetrievalText) {
  Project project;
  TestServer server;
  server.reply("/batch-upload", answer(200, R"({"blob_names":["n1"]})"));
  server.reply("/agents/codebase-retrieval",
               answer(200, R"({"formatted_retrieval":"Path: auth.cpp\nbool check_token"})"));
  std::string backslashed = project.path();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  // Captures INFO and above on the tool's logger. A successful call must log exactly one line, the
  // "Executing" one.
  LogCapture log(kTarget, spdlog::level::info);
  EXPECT_EQ(SearchContextTool::execute({backslashed, "token check"}, config_for(server.url())),
            "Path: auth.cpp\nbool check_token");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"info Executing search_context for: " + project.path()});
}

// The upload succeeds but retrieval answers 401. The error message already starts with "Search
// failed:" and the tool's log line adds the same prefix, hence the doubled words in the log but
// not in the returned text.
TEST(SearchContextToolTest, FailuresBecomeErrorTextsWithOneErrorLine) {
  Project project;
  TestServer server;
  server.reply("/batch-upload", answer(200, R"({"blob_names":["n1"]})"));
  server.reply("/agents/codebase-retrieval", answer(401, "bad token"));
  LogCapture log(kTarget, spdlog::level::err);
  EXPECT_EQ(SearchContextTool::execute({project.path(), "q"}, config_for(server.url())),
            "Error: Search failed: 401 Unauthorized - bad token");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "error Search failed: Search failed: 401 Unauthorized - bad token"});
  // Exactly one retrieval request was made: a 401 is not retried.
  EXPECT_EQ(server.received("/agents/codebase-retrieval").size(), 1u);
}

// The clients a server hands to its calls carry connections over: the second
// search uploads and retrieves on the connection the first one opened.
TEST(SearchContextToolTest, CallsOfOneProcessReuseTheConnection) {
  fake::IndexingService service;
  Project first, second;
  // ToolClients is created once and shared by both calls, which is what lets them reuse a
  // connection.
  ToolClients clients;  // made once, as the server does
  RunControl control;
  ToolContext context(config_for(service.url()), clients, control);
  for (const Project* p : {&first, &second}) {
    std::string text = SearchContextTool::execute({p->path(), "token check"}, context);
    // The fake service returns no matches, so both calls end in the same fixed no-result text.
    EXPECT_EQ(text, "No relevant code context found for your query.");
  }
  auto uploads = service.seen("/batch-upload");
  auto searches = service.seen("/agents/codebase-retrieval");
  // Each of the two projects is uploaded once and searched once.
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(searches.size(), 2u);
  // Every request after the first upload must come from the same client port, which shows that one
  // connection carried all four requests.
  for (const auto& s : {uploads[1], searches[0], searches[1]})
    EXPECT_EQ(s.remote_port, uploads[0].remote_port) << s.path << " came on a new connection";
}

// A call cancelled before it starts (queued behind another when the client
// went away) does nothing: no request, no .korvod directory.
TEST(SearchContextToolTest, ACancelledCallTouchesNothing) {
  fake::IndexingService service;
  TempDir dir("cancelled");
  const fs::path& root = dir.path();
  std::ofstream(root / "a.cpp") << "int a;\n";
  CancelToken cancel;
  // The token is cancelled before the call, so execute passes the argument and path checks and
  // then stops at its cancellation check.
  cancel.cancel();
  RunControl control{&cancel, {}};
  ToolContext context(config_for(service.url()), ToolClients{}, control);
  EXPECT_EQ(SearchContextTool::execute({root.string(), "q"}, context), "Error: Request cancelled");
  // Argument errors still come first.
  EXPECT_EQ(SearchContextTool::execute({root.string(), std::nullopt}, context),
            "Error: query is required");
  // No upload reached the service, and no .korvod directory was created in the project, which
  // holds only a.cpp.
  EXPECT_TRUE(service.seen("/batch-upload").empty());
  EXPECT_FALSE(fs::exists(root / ".korvod"));
}

}  // namespace
}  // namespace korvo::tools
