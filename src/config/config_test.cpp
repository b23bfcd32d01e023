/*
 * Tests for command-line parsing, token hiding, connection resolution, base-URL rules, environment
 * switches and Config construction. Most tests go through the parse helper, which puts the program
 * name in front of the arguments and captures both output streams, so a case can check the exit
 * code, the error text, and that nothing reached standard output. Environment variables and
 * XDG_CONFIG_HOME are set with ScopedEnv for the span of one case or test. The local backend's
 * token file is rewritten in a temporary directory for each case, so no case depends on the
 * previous one.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/args.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace korvo {
namespace {

// Everything one parse_args call produces: either the Args or an exit code, plus the text written
// to each stream. The tests expect code 0 for --help and --version and code 2 for usage errors.
struct Parsed {
  std::expected<Args, int> args;
  std::string out, err;
};

// Takes argv by value so the program name can be inserted at index 0, where a real argv has it.
// The case lists therefore hold only the options.
Parsed parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "korvod");
  std::ostringstream out, err;
  auto args = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(args), out.str(), err.str()};
}

// Every rejected command line must give exit code 2, name the problem in its error text, point to
// --help, and write nothing to standard output. The cases cover mutually exclusive options (in
// both the space and = forms), values outside a closed set, and numbers that are negative,
// fractional, zero, suffixed or too large for 64 bits. They also cover an empty = value, a
// repeated option or switch, a positional argument, unknown or short flags, and an option with no
// value.
TEST(ParseArgs, CommandLineErrors) {
  struct Case {
    std::vector<const char*> argv;
    const char* message_part;
  } cases[] = {
      {{"--index-only", "--taste-profile"}, "excludes"},
      {{"--enhance-prompt", "x", "--memory-event", "{}"}, "excludes"},
      {{"--batch-learn", "f", "--index-only"}, "excludes"},
      {{"--taste-profile", "--memory-event={}"}, "excludes"},
      {{"--transport", "stdio"}, "{auto,lsp,line}"},
      {{"--memory-profile-format", "yaml"}, "{markdown,json}"},
      {{"--max-lines-per-blob", "-5"}, "--max-lines-per-blob"},
      {{"--upload-timeout", "1.5"}, "--upload-timeout"},
      {{"--upload-timeout", "0"}, "Value 0 is not allowed"},
      {{"--upload-timeout=0"}, "--upload-timeout"},
      {{"--max-file-size", "0"}, "--max-file-size"},
      {{"--max-file-size", "1M"}, "--max-file-size"},
      {{"--max-files", "0"}, "--max-files"},
      {{"--max-files", "-1"}, "--max-files"},
      {{"--upload-concurrency", "99999999999999999999"}, "--upload-concurrency"},
      {{"--retrieval-timeout="}, "--retrieval-timeout"},
      {{"--token", "a", "--token", "b"}, "--token"},
      {{"--no-adaptive", "--no-adaptive"}, "--no-adaptive"},
      {{"positional"}, "positional"},
      {{"--unknown"}, "--unknown"},
      {{"-t", "x"}, "-t"},
      {{"--base-url"}, "--base-url"},
      {{"--token", "t", "--token-file", "f"}, "excludes"},
      {{"--print-client-config", "emacs"}, "{claude-code,cursor,vscode,codex}"},
  };
  for (const Case& c : cases) {
    // The first argument is only a partial label, because several cases share one, such as
    // --upload-timeout or --max-files.
    SCOPED_TRACE(c.argv[0]);
    Parsed p = parse(c.argv);
    // Asserted rather than expected, so error() is never read from an expected that holds a value.
    ASSERT_FALSE(p.args);
    EXPECT_EQ(p.args.error(), 2);
    EXPECT_NE(p.err.find(c.message_part), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("--help"), std::string::npos) << "usage hint: " << p.err;
    EXPECT_EQ(p.out, "");
  }
}

// Accepted forms include a value joined with = or given as the next argument, and a leading + on a
// number (+10 gives 10). They also include the largest 64-bit value as a timeout
// (18446744073709551615 equals UINT64_MAX), an empty string as a value, and the switch options.
TEST(ParseArgs, Values) {
  Parsed p = parse({"--base-url=http://localhost:3000/", "--token", "t", "--transport=line",
                    "--max-lines-per-blob", "+10", "--upload-timeout", "1",
                    "--upload-concurrency=4", "--retrieval-timeout", "18446744073709551615",
                    "--no-adaptive", "--no-webbrowser-enhance-prompt", "--force-xdg-open",
                    "--container-tag", "", "--memory-profile-format", "json", "--taste-profile"});
  ASSERT_TRUE(p.args) << p.err;
  const Args& a = *p.args;
  EXPECT_EQ(a.base_url, "http://localhost:3000/");
  EXPECT_EQ(a.token, "t");
  EXPECT_EQ(a.transport, Transport::Line);
  EXPECT_EQ(a.max_lines_per_blob, 10u);
  EXPECT_EQ(a.upload_timeout, 1u);
  EXPECT_EQ(a.upload_concurrency, 4u);
  EXPECT_EQ(a.retrieval_timeout, UINT64_MAX);
  EXPECT_TRUE(a.no_adaptive);
  // The negative switch sets its own field and leaves the positive one false, so Args carries both
  // fields.
  EXPECT_FALSE(a.webbrowser_enhance_prompt);
  EXPECT_TRUE(a.no_webbrowser_enhance_prompt);
  EXPECT_TRUE(a.force_xdg_open);
  EXPECT_EQ(a.container_tag, "");
  EXPECT_EQ(a.memory_profile_format, ProfileFormat::Json);
  EXPECT_TRUE(a.taste_profile);
  EXPECT_FALSE(a.index_only);

  // With no arguments, the enums take their defaults and the optional fields stay empty, so later
  // code can tell "not given" apart from a given value.
  Parsed d = parse({});
  ASSERT_TRUE(d.args);
  EXPECT_EQ(d.args->transport, Transport::Auto);
  EXPECT_EQ(d.args->memory_profile_format, ProfileFormat::Markdown);
  EXPECT_FALSE(d.args->max_lines_per_blob);
  EXPECT_FALSE(d.args->base_url);
  EXPECT_FALSE(d.args->enhance_prompt);

  // An empty value after = is kept as an empty token, not treated as missing. --retrieval-timeout=
  // is rejected instead, because that option needs a number.
  Parsed empty = parse({"--token=", "--container-tag", ""});
  ASSERT_TRUE(empty.args) << empty.err;
  EXPECT_EQ(empty.args->token, "");
  EXPECT_EQ(empty.args->container_tag, "");

  Parsed limits = parse({"--max-file-size=1048576", "--max-files", "1000"});
  ASSERT_TRUE(limits.args) << limits.err;
  EXPECT_EQ(limits.args->max_file_size, 1048576u);
  EXPECT_EQ(limits.args->max_files, 1000u);
  // These two checks read the default parse d, confirming that both limits are unset when not
  // given.
  EXPECT_FALSE(d.args->max_file_size);
  EXPECT_FALSE(d.args->max_files);

  // A value that begins with "-" is taken as the argument of --enhance-prompt, not read as another
  // option.
  Parsed e = parse({"--enhance-prompt", "-enhance add a login page"});
  ASSERT_TRUE(e.args) << e.err;
  EXPECT_EQ(e.args->enhance_prompt, "-enhance add a login page");
}

// Help ends parsing with code 0 through the error side of the expected and writes only to standard
// output. The checks pin the metavariable names, the choice lists with their defaults, and one
// option's two help sentences joined by a single space.
TEST(ParseArgs, Help) {
  for (const char* flag : {"-h", "--help"}) {
    Parsed p = parse({flag});
    ASSERT_FALSE(p.args);
    EXPECT_EQ(p.args.error(), 0);
    EXPECT_EQ(p.err, "");
    EXPECT_TRUE(p.out.starts_with("Korvo MCP server for codebase indexing and semantic search\n"));
    for (const char* part :
         {"--base-url BASE_URL", "--transport TRANSPORT", "{auto,lsp,line}", "=auto",
          "{markdown,json}", "=markdown", "--batch-learn BATCH_LEARN",
          "Force using xdg-open instead of explorer.exe in WSL environment Use this"})
      EXPECT_NE(p.out.find(part), std::string::npos) << part;
    // Options appear in declaration order (each line of the list begins
    // with its option; the names also appear in other options' "Excludes").
    EXPECT_LT(p.out.find("\n  --base-url"), p.out.find("\n  --token"));
    // Three comparisons spanning the middle and end of the list are enough to catch a reordering
    // of these options.
    EXPECT_LT(p.out.find("\n  --memory-event"), p.out.find("\n  --batch-learn"));
    EXPECT_LT(p.out.find("\n  --batch-learn"), p.out.find("\n  --max-file-size"));
    EXPECT_LT(p.out.find("\n  --max-file-size"), p.out.find("\n  --max-files"));
  }
}

// --version also stops parsing with code 0 and prints a single line that starts with the program
// name.
TEST(ParseArgs, VersionAndAddedOptions) {
  Parsed v = parse({"--version"});
  ASSERT_FALSE(v.args);
  EXPECT_EQ(v.args.error(), 0);
  EXPECT_TRUE(v.out.starts_with("korvod ")) << v.out;
  EXPECT_TRUE(v.out.ends_with("\n"));
  EXPECT_EQ(v.err, "");

  // Giving --token-file leaves token unset; the file is read later, by resolve_connection.
  Parsed p = parse({"--token-file=/run/t", "--print-client-config", "vscode"});
  ASSERT_TRUE(p.args) << p.err;
  EXPECT_EQ(p.args->token_file, "/run/t");
  EXPECT_EQ(p.args->print_client_config, "vscode");
  EXPECT_FALSE(p.args->token);

  // The options of the product come first; the additions follow them, and
  // the help ends with the environment variables.
  Parsed h = parse({"--help"});
  // find returns npos (the largest value) when the text is missing, so a missing --token-file line
  // would also fail the second comparison.
  EXPECT_LT(h.out.find("\n  --batch-learn"), h.out.find("\n  --token-file"));
  EXPECT_LT(h.out.find("\n  --token-file"), h.out.find("\nEnvironment:"));
  // Each environment variable that the help lists must appear somewhere in its text.
  for (const char* name :
       {"KORVO_BASE_URL", "KORVO_TOKEN", "KORVO_CONTAINER_TAG", "KORVO_ENABLE_TASK_TOOLS",
        "PROMPT_ENHANCER", "KORVO_ENHANCER_ENDPOINT", "PROMPT_ENHANCER_MODEL", "KORVO_HTTP_LOG",
        "SPDLOG_LEVEL", "NO_COLOR", "WSL_DISTRO_NAME", "XDG_CONFIG_HOME"})
    EXPECT_NE(h.out.find(std::string(name)), std::string::npos) << name;
}

// hide_token_argument rewrites argv in place, so the token value keeps its length but shows only
// x's ("s3cret", six characters, becomes six x's). This works in both the separate and the = form.
// An empty value, a "--token" that is itself the value of another option, and --token-file with
// its path are left unchanged.
TEST(ParseArgs, HideTokenArgument) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> after;
  } cases[] = {
      {{"korvod", "--token", "s3cret", "--index-only"},
       {"korvod", "--token", "xxxxxx", "--index-only"}},
      {{"korvod", "--token=s3cret"}, {"korvod", "--token=xxxxxx"}},
      {{"korvod", "--token="}, {"korvod", "--token="}},
      {{"korvod", "--container-tag", "--token"}, {"korvod", "--container-tag", "--token"}},
      {{"korvod", "--token-file", "/t"}, {"korvod", "--token-file", "/t"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    // a.data() gives writable buffers, as a real argv has, and the function edits them through
    // these pointers. now is built from the same pointers after the call, so it sees the edits.
    std::vector<char*> argv;
    for (auto& a : c.argv) argv.push_back(a.data());
    hide_token_argument(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> now(argv.begin(), argv.end());
    EXPECT_EQ(now, c.after);
  }
}

// A temporary XDG_CONFIG_HOME, with or without a local backend's token file.
class ConfigHome {
 public:
  // The token file that resolve_connection looks for once XDG_CONFIG_HOME points at dir().
  std::filesystem::path token_path() const { return dir_.path() / "korvo-backend" / "token"; }
  // The mode is set last, after the text is written, so the file ends up with exactly the given
  // permissions for the permission check.
  void write_token(const std::string& text, std::filesystem::perms mode) const {
    std::filesystem::create_directories(token_path().parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions change.
    std::ofstream(token_path()) << text;
    std::filesystem::permissions(token_path(), mode);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_{"config"};
};

TEST(ResolveConnection, SourcesInOrder) {
  using std::filesystem::perms;
  ConfigHome home;
  std::filesystem::path token_file = home.dir() / "given-token";
  // The token file's first line with surrounding spaces trimmed is the token, so this file yields
  // "from-file".
  std::ofstream(token_file) << "  from-file \nsecond line\n";
  // The full path is spelled out in the expected "looked in" messages below.
  std::string local = home.token_path().string();

  struct Case {
    const char* name;
    std::vector<const char*> argv;
    const char* base_env;         // KORVO_BASE_URL, nullptr: unset
    const char* token_env;        // KORVO_TOKEN
    bool local_file;              // the local backend's token file exists (mode 0600)
    std::string base_url, token;  // expected on success
    std::string error, looked;    // expected on failure: message, then its cause
  } cases[] = {
      {"options first",
       {"--base-url", "https://a", "--token", "opt"},
       "https://env",
       "envtok",
       true,
       "https://a",
       "opt",
       "",
       ""},
      {"environment", {}, "https://env", "envtok", true, "https://env", "envtok", "", ""},
      {"token file beats the environment",
       {"--token-file", token_file.c_str()},
       "https://env",
       "envtok",
       false,
       "https://env",
       "from-file",
       "",
       ""},
      {"empty --token passed on",
       {"--base-url", "https://a", "--token="},
       nullptr,
       "envtok",
       false,
       "https://a",
       "",
       "",
       ""},
      {"local backend",
       {},
       nullptr,
       nullptr,
       true,
       "http://127.0.0.1:8765",
       "local-secret",
       "",
       ""},
      {"local backend on another port",
       {"--base-url", "http://localhost:9000"},
       nullptr,
       nullptr,
       true,
       "http://localhost:9000",
       "local-secret",
       "",
       ""},
      {"empty variables count as unset",
       {},
       "",
       "",
       true,
       "http://127.0.0.1:8765",
       "local-secret",
       "",
       ""},
      {"nothing found",
       {},
       nullptr,
       nullptr,
       false,
       "",
       "",
       "--base-url is required",
       "looked in --base-url, KORVO_BASE_URL and " + local +
           ", the token file of a local korvo-backend (not there: start korvo-backend once to "
           "create it)"},
      {"token missing",
       {"--base-url", "http://127.0.0.1:1"},
       nullptr,
       nullptr,
       false,
       "",
       "",
       "--token is required",
       "looked in --token, --token-file, KORVO_TOKEN and " + local + " (not there)"},
      {"local token never goes to another machine",
       {},
       "https://remote.example",
       nullptr,
       true,
       "",
       "",
       "--token is required",
       "looked in --token, --token-file, KORVO_TOKEN and " + local +
           " (not used: https://remote.example is not on this machine)"},
      {"unreadable --token-file",
       {"--token-file", "/nonexistent/t"},
       "https://a",
       nullptr,
       true,
       "",
       "",
       "--token-file: cannot read token file /nonexistent/t: No such file or directory",
       ""},
  };
  ScopedEnv xdg("XDG_CONFIG_HOME", home.dir().c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deletes the token file left by the previous case, so a case without local_file really has
    // none.
    std::filesystem::remove_all(home.token_path().parent_path());
    // The mode is owner read and write only (0600), the only permissions the resolver accepts, as
    // the next test shows.
    if (c.local_file) home.write_token("local-secret\n", perms::owner_read | perms::owner_write);
    ScopedEnv base("KORVO_BASE_URL", c.base_env);
    ScopedEnv token("KORVO_TOKEN", c.token_env);
    Parsed p = parse(c.argv);
    // Every argv here parses; all the failures below come from resolve_connection.
    ASSERT_TRUE(p.args) << p.err;
    auto conn = resolve_connection(*p.args);
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ(conn->base_url, c.base_url);
      EXPECT_EQ(conn->token, c.token);
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message(), c.error);
      // The cause is checked only when a case gives one; the unreadable --token-file case checks
      // just the message.
      if (!c.looked.empty()) {
        ASSERT_NE(conn.error().cause(), nullptr);
        EXPECT_EQ(conn.error().cause()->message(), c.looked);
      }
    }
  }
}

// A local token file that its group can read is refused even when nothing else is given. The
// message names the chmod command that makes the file private.
TEST(ResolveConnection, RefusesALocalTokenFileOthersCanRead) {
  using std::filesystem::perms;
  ConfigHome home;
  ScopedEnv xdg("XDG_CONFIG_HOME", home.dir().c_str());
  ScopedEnv base("KORVO_BASE_URL", nullptr);
  ScopedEnv token("KORVO_TOKEN", nullptr);
  home.write_token("local-secret\n", perms::owner_read | perms::owner_write | perms::group_read);
  auto conn = resolve_connection(*parse({}).args);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "token file " + home.token_path().string() +
                                        " can be read by other users; make it private with: "
                                        "chmod 600 " +
                                        home.token_path().string());
}

// A warning is given only when the URL has no scheme and its host is local, because it will be
// taken as https while a local backend serves plain HTTP. A remote host, a non-loopback private
// address, or any URL with a scheme gives an empty string.
TEST(BaseUrlWarning, OnlyForASchemelessLocalAddress) {
  EXPECT_EQ(base_url_warning("127.0.0.1:8765"),
            "warning: the base URL 127.0.0.1:8765 has no scheme and is taken as "
            "https://127.0.0.1:8765; write http://127.0.0.1:8765 for a plain-HTTP service such as "
            "a local korvo-backend");
  EXPECT_NE(base_url_warning("localhost:9000/"), "");
  for (const char* quiet : {"http://127.0.0.1:8765", "https://localhost", "api.example.com",
                            "https://api.example.com", "10.0.0.5:8765"}) {
    EXPECT_EQ(base_url_warning(quiet), "") << quiet;
  }
}

TEST(IsLocalBaseUrl, Hosts) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://127.0.0.1:8765", true},
      {"http://localhost", true},
      {"LOCALHOST:80/x", true},
      {"http://[::1]:9/", true},
      {"https://127.0.0.1", true},
      {"http://[::1]x", false},
      {"http://127.0.0.2", false},
      {"http://localhost.evil.com", false},
      {"https://example.com", false},
      {"http://u@example.com", false},
      {"http://example.com/@localhost", false},
      {"http://localhost@example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_base_url(c.url), c.local) << c.url;
}

TEST(NormalizeBaseUrl, Rules) {
  struct Case {
    const char* raw;
    const char* expect;
  } cases[] = {
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:3000/api/", "http://[::1]:3000/api"},
      {"http://10.0.0.5:8080", "https://10.0.0.5:8080"},
      {"http://localhost.evil.com/x", "https://localhost.evil.com/x"},
      {"http://example.com", "https://example.com"},
      {"example.com///", "https://example.com"},
      {"ftp://example.com", "https://ftp://example.com"},
      {"https://api.example.com/v1/", "https://api.example.com/v1"},
      {"https://", "https:"},
      {"http://", "https:"},
      {"", "https:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(normalize_base_url(c.raw), c.expect);
  }
}

// The base's trailing slashes are removed and the path keeps its leading "/", so exactly one slash
// joins the two parts.
TEST(JoinUrl, TrailingSlashes) {
  EXPECT_EQ(join_url("https://h/api/", "/v1/tasks"), "https://h/api/v1/tasks");
  EXPECT_EQ(join_url("https://h//", "/x"), "https://h/x");
  EXPECT_EQ(join_url("https://h", "/x"), "https://h/x");
}

// A switch is off only for 0, off, false or disabled, compared without regard to case after
// trimming whitespace. Unset, empty, "no", "of f" with its inner space, and a non-ASCII byte all
// leave it on.
TEST(EnvSwitch, Rule) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {
      {nullptr, true},         {"", true},       {"0", false},
      {"off", false},          {" OFF ", false}, {"False", false},
      {"\tdisabled\n", false}, {"no", true},     {"1", true},
      {"of f", true},          {"\xff", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv v("KORVO_TEST_SWITCH", c.value);
    EXPECT_EQ(env_switch("KORVO_TEST_SWITCH"), c.on);
  }
}

// create normalizes the URL and fills in the defaults: tag "default", 800 lines per blob,
// retrieval timeout 60, and no upload limits. It reads the tool switches from the environment and
// loads the built-in file tables. Any field set in ConfigOptions overrides both the default and
// the environment. A token of one space is accepted; an empty token is an error.
TEST(Config, Create) {
  ScopedEnv tag("KORVO_CONTAINER_TAG", nullptr);
  // " OFF " turns task tools off after trimming and ignoring case, while the empty taste variable
  // leaves its switch on.
  ScopedEnv task("KORVO_ENABLE_TASK_TOOLS", " OFF ");
  ScopedEnv memory("KORVO_ENABLE_MEMORY_TOOLS", nullptr);
  ScopedEnv taste("KORVO_ENABLE_TASTE_TOOLS", "");

  // The URL has no scheme, so it becomes https even though its host is local.
  auto c = Config::create("localhost:3000/", "tok", {});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->base_url, "https://localhost:3000");
  EXPECT_EQ((*c)->token, "tok");
  EXPECT_EQ((*c)->container_tag, "default");
  EXPECT_EQ((*c)->max_lines_per_blob, 800u);
  EXPECT_EQ((*c)->retrieval_timeout, 60u);
  EXPECT_FALSE((*c)->upload_timeout);
  EXPECT_FALSE((*c)->upload_concurrency);
  EXPECT_TRUE((*c)->enable_memory_tools);
  EXPECT_TRUE((*c)->enable_taste_tools);
  EXPECT_FALSE((*c)->enable_task_tools);
  EXPECT_FALSE((*c)->text_extensions.empty());
  EXPECT_FALSE((*c)->exclude_patterns.empty());

  ConfigOptions o;
  o.max_lines_per_blob = 5;
  o.retrieval_timeout = 7;
  o.upload_timeout = 9;
  o.container_tag = "mine";
  o.webbrowser_enhance_prompt = true;
  o.enable_task_tools = true;  // an explicit option beats the environment
  auto d = Config::create("http://127.0.0.1:1", " ", o);
  ASSERT_TRUE(d) << "a blank token is accepted";
  EXPECT_EQ((*d)->max_lines_per_blob, 5u);
  EXPECT_EQ((*d)->retrieval_timeout, 7u);
  EXPECT_EQ((*d)->upload_timeout, 9u);
  EXPECT_EQ((*d)->container_tag, "mine");
  EXPECT_TRUE((*d)->webbrowser_enhance_prompt);
  EXPECT_TRUE((*d)->enable_task_tools);

  auto e = Config::create("http://127.0.0.1:1", "", {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "token cannot be empty");
}

// KORVO_CONTAINER_TAG replaces "default" whenever it is set, even to the empty string, and the
// container_tag option overrides it. for_third_party_enhancer reads the same variable, so it is
// compared only in the cases without an option.
TEST(Config, ContainerTagFromEnvironment) {
  struct Case {
    const char* env;
    std::optional<std::string> option;
    const char* expect;
  } cases[] = {
      {nullptr, std::nullopt, "default"},
      {"", std::nullopt, ""},
      {"team", std::nullopt, "team"},
      {"team", "cli", "cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    ScopedEnv tag("KORVO_CONTAINER_TAG", c.env);
    ConfigOptions o;
    o.container_tag = c.option;
    auto config = Config::create("https://x", "t", o);
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)->container_tag, c.expect);
    if (!c.option) {
      EXPECT_EQ(Config::for_third_party_enhancer()->container_tag, c.expect);
    }
  }
}

// The defaults are 131072 bytes and 250000 files. KORVO_MAX_FILE_SIZE and KORVO_MAX_FILES replace
// them, and surrounding spaces are allowed; options override both. The size must be from 1 to
// 1073741824 and the count above 0. Errors quote a bad variable value but print a bad option
// number bare.
TEST(Config, FileLimits) {
  struct Case {
    const char* name;
    std::optional<uint64_t> size_option, files_option;
    const char *size_env, *files_env;
    uint64_t size, files;  // expected when `error` is empty
    const char* error;
  } cases[] = {
      {"defaults", {}, {}, nullptr, nullptr, 131072, 250000, ""},
      {"environment", {}, {}, "1048576", " 70000 ", 1048576, 70000, ""},
      {"option beats environment", 262144, 5, "1048576", "70000", 262144, 5, ""},
      {"size above the ceiling",
       2147483648u,
       {},
       nullptr,
       nullptr,
       0,
       0,
       "--max-file-size must be a whole number from 1 to 1073741824, got 2147483648"},
      {"size variable not a number",
       {},
       {},
       "1M",
       nullptr,
       0,
       0,
       "KORVO_MAX_FILE_SIZE must be a whole number from 1 to 1073741824, got \"1M\""},
      {"files variable zero",
       {},
       {},
       nullptr,
       "0",
       0,
       0,
       "KORVO_MAX_FILES must be a whole number above 0, got 0"},
      {"files variable empty",
       {},
       {},
       nullptr,
       "",
       0,
       0,
       "KORVO_MAX_FILES must be a whole number above 0, got \"\""},
      {"files variable negative",
       {},
       {},
       nullptr,
       "-3",
       0,
       0,
       "KORVO_MAX_FILES must be a whole number above 0, got \"-3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv size("KORVO_MAX_FILE_SIZE", c.size_env);
    ScopedEnv files("KORVO_MAX_FILES", c.files_env);
    ConfigOptions o;
    o.max_file_bytes = c.size_option;
    o.max_files = c.files_option;
    auto config = Config::create("https://x", "t", o);
    // A non-empty expected message marks a failing case.
    if (*c.error) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().message(), c.error);
      // Ignored by the external enhancer's settings, which index nothing.
      auto enhancer = Config::for_third_party_enhancer();
      EXPECT_EQ(enhancer->max_file_bytes, 131072u);
      EXPECT_EQ(enhancer->max_files, 250000u);
      continue;
    }
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->max_file_bytes, c.size);
    EXPECT_EQ((*config)->max_files, c.files);
  }
}

// The external enhancer's Config has an empty base URL and token and the same defaults as create,
// but it still reads the tool switches from the environment.
TEST(Config, ThirdPartyEnhancer) {
  ScopedEnv memory("KORVO_ENABLE_MEMORY_TOOLS", "false");
  auto c = Config::for_third_party_enhancer();
  EXPECT_EQ(c->base_url, "");
  EXPECT_EQ(c->token, "");
  EXPECT_EQ(c->max_lines_per_blob, 800u);
  EXPECT_EQ(c->retrieval_timeout, 60u);
  EXPECT_FALSE(c->upload_timeout);
  EXPECT_FALSE(c->no_adaptive);
  EXPECT_FALSE(c->webbrowser_enhance_prompt);
  EXPECT_FALSE(c->force_xdg_open);
  EXPECT_FALSE(c->enable_memory_tools);
  EXPECT_FALSE(c->text_extensions.empty());
}

}  // namespace
}  // namespace korvo
