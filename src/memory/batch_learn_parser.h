// Reading a batch-learning file: either one JSON object {"prompts": [...],
// "containerTag": ..., "source": ...} or JSONL, one {"prompt": "..."} or
// {"session": {"messages": [{"role", "content"}...]}} object per line.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo::memory {

struct BatchInput {
  std::vector<std::string> prompts;
  std::string container_tag;
  std::optional<std::string> source;
};

// Decides between the JSON form and JSONL and reads the text. A JSON object
// without containerTag, and every JSONL text, get `default_container_tag`.
// The error text is the one to show the user (with line numbers for JSONL).
Result<BatchInput> parse_batch_learn_text(std::string_view text,
                                          std::string_view default_container_tag);

// JSONL only: the non-blank prompts in file order; fails at the first bad
// line ("invalid JSONL at line 3: ...") or when no prompt is left.
Result<std::vector<std::string>> parse_jsonl_prompts(std::string_view text);

}  // namespace korvo::memory
