/*
 * Implements the enhancer's text rules as free functions over strings and the environment.
 * Endpoint selection reads KORVO_ENHANCER_ENDPOINT through env_text and endpoint_from_env_str.
 * Request building parses the conversation with parse_chat_history and fills
 * kEnhancePromptTemplate through render_template. is_chinese_text then picks either the appended
 * reply request (model providers) or the guideline (Old endpoint). Answers return through
 * finish_enhanced_text, which uses the lazily built RE2 pattern to take the tagged content and
 * replace_all to rename tool names. The only shared state is the function-local static pattern,
 * and C++ makes its initialization thread-safe.
 */
#include "enhancer/text_rules.h"

#include <re2/re2.h>

#include <array>

#include "base/strings.h"
#include "base/text.h"
#include "base/utf8.h"
#include "indexing_enhancer/indexing_enhancer.h"

namespace korvo::enhancer {
namespace {

// The range is inclusive at both ends. U+9FA6, just past it, does not count, and neither do kana.
bool is_cjk_unified(char32_t c) { return c >= 0x4E00 && c <= 0x9FA5; }

// "\s" of the answer pattern must mean Unicode white space, as it does for
// the trimming around it; RE2's own \s is ASCII only.
#define KORVO_WS          \
  "[\\t\\n\\x{0B}\\f\\r " \
  "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

const RE2& enhanced_prompt_pattern() {
  // (?s) lets '.' cross newlines, so tag content may span lines. Attributes are accepted only
  // after at least one blank, so "<ravadur-enhanced-promptx>" is no match. The lazy capture stops
  // at the first closing tag, so with two pairs the first wins. The blanks around the capture are
  // taken by the pattern. The closing tag may hold blanks before its '>'.
  static const RE2 pattern("(?s)<ravadur-enhanced-prompt(?:" KORVO_WS "+[^>]*)?>" KORVO_WS
                           "*(.*?)" KORVO_WS "*</ravadur-enhanced-prompt" KORVO_WS "*>");
  return pattern;
}
#undef KORVO_WS

// An environment value that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  // A value that is not valid UTF-8 is treated as unset, so get_enhancer_endpoint falls back to
  // New instead of matching raw bytes.
  auto value = strings::get_env(name);
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

void replace_all(std::string* text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text->find(from, pos)) != std::string::npos) {
    text->replace(pos, from.size(), to);
    // Searching resumes after the inserted text, so text produced by a replacement is never
    // matched again.
    pos += to.size();
  }
}

}  // namespace

std::string_view display_text(EnhancerEndpoint endpoint) {
  switch (endpoint) {
    case EnhancerEndpoint::New:
      return "new";
    case EnhancerEndpoint::Old:
      return "old";
    case EnhancerEndpoint::Claude:
      return "claude";
    case EnhancerEndpoint::OpenAI:
      return "openai";
    case EnhancerEndpoint::Gemini:
      return "gemini";
  }
  // Reached only for a value outside the enumerators, which shows as "new".
  return "new";
}

EnhancerEndpoint endpoint_from_env_str(std::string_view text) {
  // The names are ASCII, so ASCII lower-casing decides the same as full
  // Unicode lower-casing would.
  std::string name = strings::to_lower(text::trim_unicode(text));
  if (name == "old") return EnhancerEndpoint::Old;
  if (name == "claude") return EnhancerEndpoint::Claude;
  if (name == "openai") return EnhancerEndpoint::OpenAI;
  if (name == "gemini") return EnhancerEndpoint::Gemini;
  return EnhancerEndpoint::New;
}

EnhancerEndpoint get_enhancer_endpoint() {
  auto value = env_text("KORVO_ENHANCER_ENDPOINT");
  return value ? endpoint_from_env_str(*value) : EnhancerEndpoint::New;
}

std::optional<providers::ModelProvider> provider_of(EnhancerEndpoint endpoint) {
  switch (endpoint) {
    case EnhancerEndpoint::Claude:
      return providers::ModelProvider::Claude;
    case EnhancerEndpoint::OpenAI:
      return providers::ModelProvider::OpenAI;
    case EnhancerEndpoint::Gemini:
      return providers::ModelProvider::Gemini;
    case EnhancerEndpoint::New:
    case EnhancerEndpoint::Old:
      break;
  }
  // New and Old fall through to here, so is_third_party is false for both.
  return std::nullopt;
}

std::vector<ChatMessage> parse_chat_history(std::string_view text) {
  struct Prefix {
    std::string_view text;
    std::string_view role;
  };
  // Compared exactly and in this order.
  static constexpr std::array<Prefix, 5> kPrefixes = {{
      {"User:", "user"},
      {"\u7528\u6237:", "user"},  // 用户:
      {"AI:", "assistant"},
      {"Assistant:", "assistant"},
      {"\u52A9\u624B:", "assistant"},  // 助手:
  }};

  std::vector<ChatMessage> messages;
  std::optional<std::string> role;
  std::vector<std::string_view> lines;
  // Joins the collected lines with '\n' and resets the state. It does nothing while no prefix has
  // been seen, which is how leading stray text is dropped.
  auto close = [&] {
    if (!role) return;
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) content += '\n';
      content += lines[i];
    }
    messages.push_back({std::move(*role), std::move(content)});
    role.reset();
    lines.clear();
  };

  for (std::string_view line : text::split_lines(text)) {
    // Prefixes are matched against the trimmed line, so indentation before "User:" is allowed.
    // Matching is case-sensitive and needs the ASCII colon.
    std::string_view trimmed = text::trim_unicode(line);
    const Prefix* found = nullptr;
    for (const Prefix& p : kPrefixes) {
      if (trimmed.starts_with(p.text)) {
        found = &p;
        break;
      }
    }
    if (found) {
      close();
      role = std::string(found->role);
      // The first line keeps only the trimmed text after the prefix. "AI:" alone gives an empty
      // first line, so "AI:\nok" becomes "\nok".
      lines.push_back(text::trim_unicode(trimmed.substr(found->text.size())));
    } else if (role) {
      // A blank line adds an empty line; others are kept untrimmed.
      lines.push_back(trimmed.empty() ? std::string_view() : line);
    }
  }
  close();
  return messages;
}

bool is_chinese_text(std::string_view text) {
  // A single UTF-8 pass counts CJK characters and characters that are not Unicode white space.
  size_t chinese = 0, non_blank = 0, i = 0;
  while (i < text.size()) {
    char32_t c = utf8::next(text, &i);
    if (is_cjk_unified(c)) ++chinese;
    if (!utf8::is_white_space(c)) ++non_blank;
  }
  if (chinese == 0) return false;
  if (chinese >= 3) return true;
  if (non_blank == 0) return false;
  // One CJK character with nine ASCII letters gives 1/10 = 0.1, which counts. With eleven letters,
  // 1/12 does not.
  return static_cast<double>(chinese) / static_cast<double>(non_blank) >= 0.1;
}

Result<std::string> render_template(std::string_view tmpl, std::string_view prompt) {
  // Only the template is searched, and the prompt is appended after the search. A prompt that
  // itself holds the placeholder or the answer tags therefore goes in verbatim.
  size_t pos = tmpl.find(kOriginalPromptPlaceholder);
  if (pos == std::string_view::npos) {
    return fail("ENHANCE_PROMPT_TEMPLATE missing {original_prompt}");
  }
  std::string out;
  // The result is the template plus the prompt minus the placeholder's bytes, so this reserve is
  // an upper bound.
  out.reserve(tmpl.size() + prompt.size());
  out.append(tmpl.substr(0, pos));
  out.append(prompt);
  out.append(tmpl.substr(pos + kOriginalPromptPlaceholder.size()));
  return out;
}

Result<std::string> render_enhance_prompt(std::string_view prompt) {
  return render_template(kEnhancePromptTemplate, prompt);
}

Result<std::string> build_third_party_prompt(std::string_view prompt) {
  auto filled = render_enhance_prompt(prompt);
  if (!filled) return filled;
  // The language test looks at the raw prompt, not the filled template, whose English text would
  // dilute the ratio.
  if (is_chinese_text(prompt)) filled->append(kChineseReplyRequest);
  return filled;
}

std::optional<std::string> extract_enhanced_prompt(std::string_view text) {
  const RE2& pattern = enhanced_prompt_pattern();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece capture;
  if (!RE2::PartialMatch(input, pattern, &capture)) return std::nullopt;
  // Trims Unicode blanks again. An empty result means there is no usable tag, and callers then
  // keep the whole answer.
  std::string_view inner = text::trim_unicode(std::string_view(capture.data(), capture.size()));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

std::string replace_tool_names(std::string_view text) {
  std::string out(text);
  replace_all(&out, "codebase-retrieval", "search_context");
  replace_all(&out, "codebase_retrieval", "search_context");
  return out;
}

Result<std::string> build_indexing_request(EnhancerEndpoint endpoint, std::string_view prompt,
                                           std::string_view conversation_history,
                                           std::vector<std::string> blob_names) {
  std::vector<ChatMessage> history = parse_chat_history(conversation_history);
  if (endpoint != EnhancerEndpoint::Old) {
    // The New endpoint gets the prompt as given, with no template and no language hint.
    return indexing_enhancer::build_prompt_enhancer_request(prompt, history, std::move(blob_names));
  }
  // The chat-stream message is the filled template without the Chinese reply
  // request: the guideline carries the language.
  auto message = render_enhance_prompt(prompt);
  if (!message) return message;
  // A non-Chinese prompt gets an empty guideline.
  return indexing_enhancer::build_chat_stream_request(
      *message, is_chinese_text(prompt) ? kChineseGuideline : std::string_view(), history,
      std::move(blob_names));
}

std::string finish_enhanced_text(EnhancerEndpoint endpoint, std::string_view answer) {
  // The New endpoint's text keeps any tags. The other backends were sent the template asking for
  // the tagged format, so their tag content is preferred when present.
  if (endpoint == EnhancerEndpoint::New) return replace_tool_names(answer);
  auto tagged = extract_enhanced_prompt(answer);
  return replace_tool_names(tagged ? std::string_view(*tagged) : answer);
}

}  // namespace korvo::enhancer
