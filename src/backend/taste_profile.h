// The Taste profile: what a container's behaviour events say about the
// user's taste. Learned afresh from the stored events on every request, so
// it never goes stale: stated preferences and the phrasings that recur in
// prompts, and what was accepted, rejected or corrected, each with how often
// it was seen and when last, newest evidence first. Pure functions over the
// events, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/memory_store.h"

namespace korvo::backend {

struct TasteItem {
  std::string text;                // as last seen, white space made single spaces
  int64_t count = 0;               // events that carry it
  int64_t last_seen = 0;           // milliseconds since the epoch
  std::vector<std::string> types;  // event types it came from, sorted
  int64_t newest_seq = 0;          // insertion order of the newest evidence
};

struct TasteProfile {
  std::string container_tag;
  int64_t event_count = 0;
  int64_t prompt_count = 0;
  std::map<std::string, int64_t> by_type;
  std::vector<TasteItem> preferences;
  std::vector<TasteItem> phrasings;
  std::vector<TasteItem> accepted;
  std::vector<TasteItem> rejected;
  std::vector<TasteItem> corrected;
};

// At most this many items per section.
inline constexpr size_t kMaxTasteItems = 20;

// Learns the profile from `events` (any order).
TasteProfile learn_taste(const std::string& container_tag, const std::vector<MemoryEvent>& events);

// Sentences of `text` that state a preference ("prefer", "always", "never",
// "avoid", "instead of", ...).
std::vector<std::string> preference_sentences(std::string_view text);

nlohmann::json to_json(const TasteProfile& profile);
std::string to_markdown(const TasteProfile& profile);

// "2024-05-01T14:03:07.412Z"
std::string iso_time(int64_t ms_since_epoch);

}  // namespace korvo::backend
