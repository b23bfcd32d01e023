// The memory one-shot modes: --taste-profile, --memory-event, --batch-learn.
// Each makes one request with the configured container tag as default and
// prints the answer to standard output followed by a line feed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/utf8.h"
#include "main/modes.h"
#include "memory/batch_learn_parser.h"
#include "memory/supermemory.h"

namespace korvo::main {
namespace {

Result<int> print_line(const std::string& text) {
  std::string out = text + "\n";
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return fail(std::string("failed to write standard output: ") + std::strerror(errno));
  return 0;
}

// The whole file as UTF-8 text. A leading byte-order mark is dropped: editors
// on Windows add one, and it is not part of the JSON.
Result<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return fail(std::strerror(saved));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!utf8::is_valid(text)) return fail("stream did not contain valid UTF-8");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

}  // namespace

ModeResult run_taste_profile_mode(const Args& args, const std::shared_ptr<const Config>& config) {
  auto client = memory::SupermemoryClient::create(config);
  auto profile = client.taste_profile(config->container_tag, to_string(args.memory_profile_format));
  if (!profile) return fail(profile.error());
  return print_line(*profile);
}

ModeResult run_memory_event_mode(const Args& args, const std::shared_ptr<const Config>& config) {
  auto client = memory::SupermemoryClient::create(config);
  auto event = memory::parse_memory_event_request(*args.memory_event);
  if (!event) return fail(event.error());
  if (!event->container_tag) event->container_tag = config->container_tag;
  auto recorded = client.record_event(*event);
  if (!recorded) return fail(recorded.error());
  return print_line(memory::to_pretty_json(*recorded));
}

ModeResult run_batch_learn_mode(const Args& args, const std::shared_ptr<const Config>& config) {
  auto client = memory::SupermemoryClient::create(config);
  const std::string& path = *args.batch_learn;
  auto text = read_text_file(path);
  if (!text)
    return fail("failed to read batch learn file: " + path + ": " + text.error().message());
  auto batch = memory::parse_batch_learn_text(*text, config->container_tag);
  if (!batch) return fail(batch.error());
  auto learned = client.learn_batch({.container_tag = std::move(batch->container_tag),
                                     .source = std::move(batch->source),
                                     .prompts = std::move(batch->prompts)});
  if (!learned) return fail(learned.error());
  return print_line(memory::to_pretty_json(*learned));
}

}  // namespace korvo::main
