#include "http/request_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "http/log_capture.h"
#include "testing/temp_dir.h"

namespace korvo::http::request_log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string S(80, '=');

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RequestLogSwitch, OnlyFourWordsTurnItOn) {
  struct Case {
    std::optional<std::string> raw;
    bool on;
  } cases[] = {
      {"1", true},
      {"on", true},
      {"yes", true},
      {"true", true},
      {"  TRUE \t", true},
      {"On", true},
      {"\nYes\n", true},
      {std::nullopt, false},
      {"", false},
      {"2", false},
      {"enabled", false},
      {"0", false},
      {"off", false},
      {"true1", false},
      {"t rue", false},
      {"\xff"
       "1",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    EXPECT_EQ(switch_value(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt), c.on);
  }
}

TEST(RequestLogSwitch, TestOverrideWins) {
  override_enabled_for_testing(true);
  EXPECT_TRUE(is_enabled());
  override_enabled_for_testing(false);
  EXPECT_FALSE(is_enabled());
  override_enabled_for_testing(std::nullopt);
}

TEST(MaskToken, Table) {
  struct Case {
    std::string value;
    std::string masked;
  } cases[] = {
      {"", "****"},
      {"abcdef", "****"},            // 6 bytes
      {"abcdefg", "****"},           // 7 bytes, no "Bearer "
      {"abcdefgh", "****"},          // 8 bytes
      {"abcdefghi", "abcd...fghi"},  // 9 characters
      {"sk-ant-0123456789abcdef", "sk-a...cdef"},
      {"Bearer", "****"},
      {"Bearer ", "Bearer ****"},
      {"Bearer abcdefgh", "Bearer ****"},                     // 8-character token
      {"Bearer abcdefghi", "Bearer abcd...fghi"},             // 16 bytes, 9 characters
      {"Bearer abcdefghijklmnopqrst", "Bearer abcd...qrst"},  // 20-character token
      {"Bearer <redacted>", "Bearer <red...ted>"},
      {"bearer abcdefghijklmnop", "bear...mnop"},  // the prefix is case-sensitive
      // Characters, not bytes: "é" is two bytes.
      {"Bearer \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "Bearer ****"},  // 15 bytes
      {"Bearer \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "Bearer ****"},                                       // 23 bytes, 8 characters
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "****"},  // 10 bytes, 5 characters
      {"\xc3\xa9"
       "bcdefgh\xc3\xa9",
       "\xc3\xa9"
       "bcd...fgh\xc3\xa9"},
      // Bytes that are not UTF-8 count one by one and are never split.
      {std::string(10, '\xff'), std::string(4, '\xff') + "..." + std::string(4, '\xff')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(mask_token(c.value), c.masked);
  }
}

TEST(SensitiveHeader, NamesInAnyCase) {
  for (const char* name : {"Authorization", "authorization", "PROXY-AUTHORIZATION", "x-api-key",
                           "X-Goog-Api-Key", "x-auth-token", "Cookie", "Set-Cookie"})
    EXPECT_TRUE(is_sensitive_header(name)) << name;
  for (const char* name : {"Content-Type", "x-request-id", "x-request-session-id", "User-Agent",
                           "Authorization2", "api-key", ""})
    EXPECT_FALSE(is_sensitive_header(name)) << name;
}

TEST(FormatBody, JsonIsPrettyOtherTextUnchanged) {
  EXPECT_EQ(format_body(R"({"blobs":[{"path":"a.rs","content":"x"}]})"),
            "{\n  \"blobs\": [\n    {\n      \"path\": \"a.rs\",\n      \"content\": \"x\"\n    "
            "}\n  ]\n}");
  EXPECT_EQ(format_body(R"({"b":1,"a":2})"), "{\n  \"b\": 1,\n  \"a\": 2\n}");  // wire order kept
  EXPECT_EQ(format_body("not json {"), "not json {");
  EXPECT_EQ(format_body(""), "");
  EXPECT_EQ(format_body("[]"), "[]");
}

TEST(FormatBody, LongTextIsCutAtACharacterBoundary) {
  std::string plain(12000, 'x');
  EXPECT_EQ(format_body(plain), std::string(10000, 'x') + "...\n[truncated, total 12000 bytes]");

  // "é" straddles byte 10000: the cut moves back before it.
  std::string accented = std::string(9999, 'a') + "\xc3\xa9" + std::string(100, 'b');
  EXPECT_EQ(format_body(accented), std::string(9999, 'a') + "...\n[truncated, total 10101 bytes]");

  EXPECT_EQ(format_body(std::string(10000, 'y')), std::string(10000, 'y'));

  // The total counts the pretty-printed text, not the compact input.
  std::string compact = "[";
  for (int i = 0; i < 3000; ++i) compact += (i ? ",1" : "1");
  compact += "]";
  std::string pretty = format_body(compact);
  EXPECT_THAT(pretty, StartsWith("[\n  1,\n  1,"));
  EXPECT_THAT(
      pretty,
      HasSubstr(
          "...\n[truncated, total 15002 bytes]"));  // "[\n" + 3000 x "  1" joined by ",\n" + "\n]"
}

TEST(ExtractResponseHeaders, NonPrintableValuesBecomeBinary) {
  Headers in = {{"Retry-After", "7"},      {"X-Tab", "a\tb"},      {"X-Latin1", "caf\xe9"},
                {"X-Utf8", "caf\xc3\xa9"}, {"X-Control", "a\x01"}, {"X-Empty", ""}};
  EXPECT_EQ(extract_response_headers(in), (Headers{{"Retry-After", "7"},
                                                   {"X-Tab", "a\tb"},
                                                   {"X-Latin1", "<binary>"},
                                                   {"X-Utf8", "<binary>"},
                                                   {"X-Control", "<binary>"},
                                                   {"X-Empty", ""}}));
}

LoggedRequest upload_request() {
  return LoggedRequest{"POST",
                       "https://api.example.com/batch-upload",
                       {{"Content-Type", "application/json"},
                        {"User-Agent", "ravadur.cli/0.12.0"},
                        {"x-request-id", "0f4e1c2a-1111-4222-8333-444455556666"},
                        {"x-request-session-id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
                        {"Authorization", "Bearer tok_0123456789abcdefXYZ9"}},
                       R"({"blobs":[{"path":"a.txt","content":"hi"}]})"};
}

TEST(FormatRecord, RateLimitedAttempt) {
  LoggedResponse response{
      429, {{"retry-after", "7"}, {"set-cookie", "session=abcdefghijkl"}}, std::nullopt};
  std::string record = format_record(upload_request(), response, std::chrono::milliseconds(42),
                                     "Rate limited, retrying in 7000ms", "2024-05-01 14:03:07.412");
  EXPECT_EQ(record, "\n" + S +
                        "\n[2024-05-01 14:03:07.412] POST https://api.example.com/batch-upload\n" +
                        S + "\n" +
                        "\n--- Request Headers ---\n"
                        "Content-Type: application/json\n"
                        "User-Agent: ravadur.cli/0.12.0\n"
                        "x-request-id: 0f4e1c2a-1111-4222-8333-444455556666\n"
                        "x-request-session-id: aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\n"
                        "Authorization: Bearer tok_...XYZ9\n"
                        "\n--- Request Body ---\n"
                        "{\n  \"blobs\": [\n    {\n      \"path\": \"a.txt\",\n      \"content\": "
                        "\"hi\"\n    }\n  ]\n}\n"
                        "\n--- Response (42ms) ---\n"
                        "Status: 429\n"
                        "\n--- Response Headers ---\n"
                        "retry-after: 7\n"
                        "set-cookie: sess...ijkl\n"
                        "\n--- Error (42ms) ---\n"
                        "Rate limited, retrying in 7000ms\n"
                        "\n" +
                        S + "\n");
}

TEST(FormatRecord, SuccessWithBodyAndTransportFailure) {
  LoggedRequest request{"POST",
                        "http://127.0.0.1:9/agents/codebase-retrieval",
                        {{"Authorization", "Bearer <redacted>"}},
                        std::nullopt};
  LoggedResponse ok{200, {}, R"({"formatted_retrieval":"x"})"};
  EXPECT_EQ(format_record(request, ok, std::chrono::milliseconds(5), std::nullopt,
                          "2024-01-02 03:04:05.006"),
            "\n" + S +
                "\n[2024-01-02 03:04:05.006] POST http://127.0.0.1:9/agents/codebase-retrieval\n" +
                S +
                "\n\n--- Request Headers ---\n"
                "Authorization: Bearer <red...ted>\n"
                "\n--- Response (5ms) ---\n"
                "Status: 200\n"
                "\n--- Response Headers ---\n"
                "\n--- Response Body ---\n"
                "{\n  \"formatted_retrieval\": \"x\"\n}\n"
                "\n" +
                S + "\n");

  EXPECT_EQ(format_record(request, std::nullopt, std::chrono::milliseconds(30001),
                          "Operation timed out after 30001 milliseconds with 0 bytes received",
                          "2024-01-02 03:04:05.006"),
            "\n" + S +
                "\n[2024-01-02 03:04:05.006] POST http://127.0.0.1:9/agents/codebase-retrieval\n" +
                S +
                "\n\n--- Request Headers ---\n"
                "Authorization: Bearer <red...ted>\n"
                "\n--- Error (30001ms) ---\n"
                "Operation timed out after 30001 milliseconds with 0 bytes received\n"
                "\n" +
                S + "\n");
}

TEST(FormatTimestamp, LocalTimeWithMilliseconds) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(12);
  EXPECT_EQ(format_timestamp(when), "2024-05-01 14:03:07.012");
}

// The timestamp of a record as written: the text between "[" and "] " on its third line.
std::string timestamp_of(std::string_view record) {
  size_t open = record.find("\n[");
  size_t close = record.find("] ", open);
  return std::string(record.substr(open + 2, close - open - 2));
}

TEST(LogRequest, AppendsWholeRecordsUnderTheProjectDirectory) {
  TempDir dir;
  LoggedRequest request = upload_request();
  LoggedResponse response{503, {}, std::nullopt};
  log_request(dir.path(), request, response, std::chrono::milliseconds(12),
              "Server error, retrying in 1000ms");
  log_request(dir.path(), request, std::nullopt, std::chrono::milliseconds(3),
              "connection refused");

  std::string text = read_file(dir.path() / ".korvod" / "http_requests.log");
  std::string first_expected =
      format_record(request, response, std::chrono::milliseconds(12),
                    "Server error, retrying in 1000ms", timestamp_of(text));
  ASSERT_THAT(text, StartsWith(first_expected));
  std::string rest = text.substr(first_expected.size());
  EXPECT_EQ(rest, format_record(request, std::nullopt, std::chrono::milliseconds(3),
                                "connection refused", timestamp_of(rest)));
  EXPECT_THAT(text, Not(HasSubstr("tok_0123456789abcdefXYZ9")));
}

TEST(LogRequest, ConcurrentRecordsNeverInterleave) {
  TempDir dir;
  constexpr int kThreads = 8, kEach = 25;
  auto request_for = [](int t, int i) {
    LoggedRequest r = upload_request();
    r.url =
        "https://api.example.com/batch-upload?t=" + std::to_string(t) + "&i=" + std::to_string(i);
    r.body =
        std::string(3000 + t * 100 + i, 'z');  // large enough to need several write calls if split
    return r;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        log_request(dir.path(), request_for(t, i), std::nullopt, std::chrono::milliseconds(i), "e");
    });
  for (auto& th : threads) th.join();

  std::string text = read_file(dir.path() / ".korvod" / "http_requests.log");
  // Walk the file record by record; each must be exactly one whole record.
  std::string_view rest = text;
  int count = 0;
  while (!rest.empty()) {
    size_t url_start = rest.find("] POST ") + 7;
    size_t url_end = rest.find('\n', url_start);
    std::string url(rest.substr(url_start, url_end - url_start));
    int t = std::stoi(url.substr(url.find("?t=") + 3));
    int i = std::stoi(url.substr(url.find("&i=") + 3));
    std::string expected = format_record(request_for(t, i), std::nullopt,
                                         std::chrono::milliseconds(i), "e", timestamp_of(rest));
    ASSERT_THAT(std::string(rest.substr(0, expected.size())), expected) << "record " << count;
    rest.remove_prefix(expected.size());
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(LogRequest, LogAndFolderArePrivateWhateverTheUmask) {
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  log_request(dir.path(), upload_request(), std::nullopt, std::chrono::milliseconds(1), "x");
  struct stat st;
  ASSERT_EQ(::stat((dir.path() / ".korvod").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::filesystem::path log = dir.path() / ".korvod" / "http_requests.log";
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A log that an older version left readable to all is made private.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  log_request(dir.path(), upload_request(), std::nullopt, std::chrono::milliseconds(1), "x");
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old_mask);
}

TEST(LogRequest, UnwritableDirectoryWarnsTwiceAndReturns) {
  TempDir dir;
  // A file where the project directory should be: neither the .korvod
  // directory nor the log can be made, even for root.
  std::filesystem::path not_a_dir = dir.path() / "file";
  std::ofstream(not_a_dir) << "x";
  testing::LogCapture capture("korvod::http_logger");
  log_request(not_a_dir, upload_request(), std::nullopt, std::chrono::milliseconds(1), "x");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("warning Failed to create .korvod directory: "));
  EXPECT_THAT(lines[1], StartsWith("warning Failed to write HTTP log: "));
  EXPECT_THAT(lines[1], HasSubstr("Not a directory"));
}

}  // namespace
}  // namespace korvo::http::request_log
