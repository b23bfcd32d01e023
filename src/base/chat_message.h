// One turn of a conversation, as the prompt-enhancement services take it
// (the indexing service's enhancer endpoints and the model providers).
#pragma once

#include <string>

namespace korvo {

struct ChatMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
  bool operator==(const ChatMessage&) const = default;
};

}  // namespace korvo
