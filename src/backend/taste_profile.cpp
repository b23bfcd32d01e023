// Implementation notes: every section groups evidence by a key (the text in
// lower case with white space and trailing punctuation normalised), counts
// the events that carry each key once per event, and remembers the newest
// event, whose wording is shown. Phrasings are word runs of two to four words
// that recur in at least two prompts; a shorter run that only ever appears
// inside a longer recurring one (same count) is dropped, so "add unit tests"
// is not also listed as "unit tests".
#include "backend/taste_profile.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace korvo::backend {
namespace {

using nlohmann::json;

// The longest text kept for display, in bytes. shown cuts longer text to this length and adds an
// ellipsis.
constexpr size_t kMaxShownBytes = 240;
constexpr size_t kMinPhraseWords = 2;
constexpr size_t kMaxPhraseWords = 4;

// The two event types whose content is a prompt. Both feed the phrasing counts and the prompt
// count.
bool is_prompt_type(std::string_view t) {
  return t == "prompt_submitted" || t == "session_imported";
}

// ASCII only: the bytes of multi-byte UTF-8 characters are left as they are, so letters outside
// ASCII keep their case.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Every byte from 0x80 up counts as a word character, so a multi-byte UTF-8 character never splits
// a word. Apostrophes and hyphens keep words like don't and well-known whole.
bool word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '\'' || c == '-' || c >= 0x80;
}

// Lower-case words of a text; quotes and hyphens at a word's ends are dropped.
std::vector<std::string> words_of(std::string_view text) {
  // Example: "'Use --fast' please" gives use, fast and please, because the leading quote, the
  // hyphens and the trailing quote are trimmed.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !word_char(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && word_char(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view w = text.substr(start, i - start);
    while (!w.empty() && (w.front() == '\'' || w.front() == '-')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '\'' || w.back() == '-')) w.remove_suffix(1);
    if (!w.empty()) words.push_back(to_lower(w));
  }
  return words;
}

// Words arrive already lower-cased by words_of, so the set holds lower-case forms only. A phrase
// may contain these words but may not start or end with one.
bool is_stop_word(std::string_view w) {
  static const std::unordered_set<std::string_view> kWords = {
      "a",     "about", "an",   "and",   "are",   "as",   "at",   "be",     "but",  "by",
      "can",   "could", "do",   "does",  "for",   "from", "has",  "have",   "how",  "i",
      "i'm",   "if",    "in",   "into",  "is",    "it",   "it's", "its",    "me",   "my",
      "of",    "on",    "or",   "our",   "so",    "that", "the",  "their",  "them", "then",
      "there", "these", "this", "those", "to",    "was",  "we",   "were",   "what", "when",
      "where", "which", "will", "with",  "would", "you",  "your", "please", "let",  "let's",
      "just",  "also",  "some", "any",   "all",   "up",   "out",  "not",    "no",   "yes"};
  return kWords.contains(w);
}

// Cut at a character boundary, with an ellipsis when cut.
std::string shown(std::string text) {
  if (text.size() <= kMaxShownBytes) return text;
  size_t cut = kMaxShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026";
}

// Lower case, single spaces, no trailing punctuation: two wordings that
// differ only in these count as one.
std::string key_of(std::string_view text) {
  std::string key = to_lower(normalize_space(text));
  while (!key.empty() && std::string_view(".!?;:, ").find(key.back()) != std::string_view::npos)
    key.pop_back();
  return key;
}

// Groups evidence by key; each event counts once per key.
class Tally {
 public:
  // An empty key, such as one from a sentence made only of punctuation, is ignored.
  void add(const std::string& key, std::string_view text, const MemoryEvent& e) {
    if (key.empty()) return;
    auto [it, inserted] = index_.try_emplace(key, items_.size());
    if (inserted) items_.emplace_back();
    Entry& entry = items_[it->second];
    // The same event seen again under this key, such as a sentence repeated in one prompt, changes
    // nothing. So count is the number of distinct events.
    if (!entry.events.insert(e.seq).second) return;
    TasteItem& item = entry.item;
    ++item.count;
    // The newest event by seq supplies the shown text and last_seen. A new position is taken only
    // then, so position reflects when the newest evidence arrived.
    if (item.count == 1 || e.seq > item.newest_seq) {
      item.newest_seq = e.seq;
      entry.position = next_position_++;
      item.last_seen = e.created_at;
      item.text = shown(normalize_space(text));
    }
    // types stays sorted and free of duplicates, which keeps the sources list stable.
    if (std::find(item.types.begin(), item.types.end(), e.type) == item.types.end()) {
      item.types.push_back(e.type);
      std::sort(item.types.begin(), item.types.end());
    }
  }

  // Items passing `keep`, newest evidence first, then most seen.
  template <typename Keep>
  std::vector<TasteItem> newest_first(Keep keep) const {
    // Iteration over index_ follows no fixed order. Each entry's position is distinct, though, so
    // the sort below is total and its output deterministic.
    std::vector<const Entry*> kept;
    for (const auto& [key, i] : index_)
      if (keep(key, items_[i].item)) kept.push_back(&items_[i]);
    // Same newest event: the order in which its text says them.
    std::sort(kept.begin(), kept.end(), [](const Entry* a, const Entry* b) {
      if (a->item.newest_seq != b->item.newest_seq) return a->item.newest_seq > b->item.newest_seq;
      if (a->item.count != b->item.count) return a->item.count > b->item.count;
      return a->position < b->position;
    });
    std::vector<TasteItem> out;
    // Only the first kMaxTasteItems are kept, so older or rarer items drop off.
    for (size_t i = 0; i < kept.size() && i < kMaxTasteItems; ++i) out.push_back(kept[i]->item);
    return out;
  }

  const std::unordered_map<std::string, size_t>& index() const { return index_; }
  const TasteItem& item(size_t i) const { return items_[i].item; }

 private:
  struct Entry {
    TasteItem item;
    std::unordered_set<int64_t> events;
    int64_t position = 0;  // when its newest evidence was added
  };
  // Grows by one on every newest-evidence update, which makes positions unique across entries.
  int64_t next_position_ = 0;
  std::unordered_map<std::string, size_t> index_;
  std::vector<Entry> items_;
};

// A period splits only when white space or the end follows it, so file.cpp and v1.2 stay whole,
// while ! ? ; and line feeds always split. Boundary punctuation stays with its sentence but line
// feeds do not. Leading white space is trimmed and blank pieces are dropped.
std::vector<std::string_view> sentences_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  auto flush = [&](size_t end) {
    std::string_view s = text.substr(start, end - start);
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b != std::string_view::npos) out.push_back(s.substr(b));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool boundary =
        c == '!' || c == '?' || c == ';' || c == '\n' ||
        (c == '.' && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n' ||
                      text[i + 1] == '\t' || text[i + 1] == '\r'));
    if (boundary) {
      flush(c == '\n' ? i : i + 1);
      start = i + 1;
    }
  }
  flush(text.size());
  return out;
}

// A list marker at the start of a sentence is not part of what was said.
std::string_view without_marker(std::string_view s) {
  // The bullet is three bytes in UTF-8, plus the space, which makes four.
  if (s.starts_with("- ") || s.starts_with("* ") || s.starts_with("+ "))
    s.remove_prefix(2);
  else if (s.starts_with("\u2022 "))
    s.remove_prefix(4);
  return s;
}

// Cues are single words or adjacent pairs such as do not, i want and make sure. For example, "We
// should always log errors" matches on always.
bool states_preference(const std::vector<std::string>& words) {
  static const std::unordered_set<std::string_view> kCues = {
      "prefer", "prefers", "preferred", "preference", "always", "never",
      "avoid",  "don't",   "dont",      "instead",    "rather"};
  for (size_t i = 0; i < words.size(); ++i) {
    if (kCues.contains(words[i])) return true;
    if (i + 1 < words.size()) {
      const std::string& a = words[i];
      const std::string& b = words[i + 1];
      if ((a == "do" && b == "not") || (a == "i" && (b == "like" || b == "want")) ||
          (a == "make" && b == "sure"))
        return true;
    }
  }
  return false;
}

// seen keeps a phrase from counting twice for one prompt, even when it recurs across sentences,
// and runs never cross a sentence boundary. For example, "add unit tests" gives add unit, unit
// tests and add unit tests, while a run that starts or ends with a stop word such as the is
// skipped.
void count_phrases(const MemoryEvent& e, Tally& tally) {
  std::set<std::string> seen;
  for (std::string_view sentence : sentences_of(e.content)) {
    std::vector<std::string> words = words_of(sentence);
    for (size_t n = kMinPhraseWords; n <= kMaxPhraseWords; ++n) {
      for (size_t i = 0; i + n <= words.size(); ++i) {
        if (is_stop_word(words[i]) || is_stop_word(words[i + n - 1])) continue;
        std::string phrase = words[i];
        for (size_t k = i + 1; k < i + n; ++k) phrase += " " + words[k];
        if (seen.insert(phrase).second) tally.add(phrase, phrase, e);
      }
    }
  }
}

// with_sources adds the sorted event types behind each item.
json items_json(const std::vector<TasteItem>& items, bool with_sources) {
  json list = json::array();
  for (const auto& item : items) {
    json j{{"text", item.text}, {"count", item.count}, {"lastSeen", iso_time(item.last_seen)}};
    if (with_sources) j["sources"] = item.types;
    list.push_back(std::move(j));
  }
  return list;
}

// An empty section still gets its heading and a none yet line, so every section appears.
void markdown_section(std::string& out, const char* title, const std::vector<TasteItem>& items,
                      bool quoted) {
  out += "\n## ";
  out += title;
  out += "\n\n";
  if (items.empty()) {
    out += "- none yet\n";
    return;
  }
  for (const auto& item : items) {
    out += "- ";
    out += quoted ? "\"" + item.text + "\"" : item.text;
    out +=
        " (seen " + std::to_string(item.count) + "\u00d7, last " + iso_time(item.last_seen) + ")\n";
  }
}

}  // namespace

// Example: 1500 gives 1970-01-01T00:00:01.500Z; the time is in UTC.
std::string iso_time(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// Each sentence loses any list marker before the cue test, and the returned text is that stripped
// form.
std::vector<std::string> preference_sentences(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view s : sentences_of(text)) {
    s = without_marker(s);
    if (states_preference(words_of(s))) out.emplace_back(s);
  }
  return out;
}

// One pass over the events in the given order. Each Tally decides which evidence is newest by
// event seq, not by position in the vector.
TasteProfile learn_taste(const std::string& container_tag, const std::vector<MemoryEvent>& events) {
  TasteProfile p;
  p.container_tag = container_tag;
  Tally preferences, phrasings, accepted, rejected, corrected;
  for (const auto& e : events) {
    ++p.event_count;
    ++p.by_type[e.type];
    if (is_prompt_type(e.type)) {
      ++p.prompt_count;
      count_phrases(e, phrasings);
    }
    if (e.type == "preference_corrected") {
      // A correction states a preference whatever its wording.
      for (std::string_view s : sentences_of(e.content)) {
        s = without_marker(s);
        preferences.add(key_of(s), s, e);
      }
    } else if (is_prompt_type(e.type) || e.type == "review_comment_added" ||
               e.type == "user_edited_code") {
      // Other sources count only the sentences that carry a preference cue.
      for (const auto& s : preference_sentences(e.content)) preferences.add(key_of(s), s, e);
    }
    // The remaining sections key on an event's whole content, so only texts that are identical
    // after key_of merge.
    if (e.type == "assistant_response_accepted") accepted.add(key_of(e.content), e.content, e);
    if (e.type == "assistant_response_rejected" || e.type == "user_reverted_change")
      rejected.add(key_of(e.content), e.content, e);
    // user_edited_code and review_comment_added feed both preferences, through their cue
    // sentences, and corrected, through their whole content.
    if (e.type == "preference_corrected" || e.type == "user_edited_code" ||
        e.type == "review_comment_added")
      corrected.add(key_of(e.content), e.content, e);
  }
  auto everything = [](const std::string&, const TasteItem&) { return true; };
  p.preferences = preferences.newest_first(everything);
  p.accepted = accepted.newest_first(everything);
  p.rejected = rejected.newest_first(everything);
  p.corrected = corrected.newest_first(everything);

  // Recurring phrasings, minus runs that only occur inside a longer one.
  std::unordered_set<std::string> covered;
  for (const auto& [phrase, i] : phrasings.index()) {
    const TasteItem& item = phrasings.item(i);
    // Only recurring phrasings, seen in two or more prompts, can cover shorter runs.
    if (item.count < 2) continue;
    // Every shorter run inside this one with the same count is covered by it.
    std::vector<std::string> words = words_of(phrase);
    // n stops below the phrase's own length, so a phrase never covers itself. Example: add unit
    // tests seen 3 times covers unit tests if that run was also seen exactly 3 times; if unit
    // tests was seen 5 times, this phrase does not cover it.
    for (size_t n = kMinPhraseWords; n < words.size(); ++n) {
      for (size_t k = 0; k + n <= words.size(); ++k) {
        std::string sub = words[k];
        for (size_t m = k + 1; m < k + n; ++m) sub += " " + words[m];
        auto it = phrasings.index().find(sub);
        if (it != phrasings.index().end() && phrasings.item(it->second).count == item.count)
          covered.insert(sub);
      }
    }
  }
  p.phrasings = phrasings.newest_first([&](const std::string& key, const TasteItem& item) {
    return item.count >= 2 && !covered.contains(key);
  });
  return p;
}

json to_json(const TasteProfile& p) {
  json by_type = json::object();
  for (const auto& [type, n] : p.by_type) by_type[type] = n;
  return json{{"containerTag", p.container_tag},
              {"eventCount", p.event_count},
              {"promptCount", p.prompt_count},
              {"eventsByType", std::move(by_type)},
              {"preferences", items_json(p.preferences, true)},
              {"phrasings", items_json(p.phrasings, false)},
              {"accepted", items_json(p.accepted, false)},
              {"rejected", items_json(p.rejected, true)},
              {"corrected", items_json(p.corrected, true)}};
}

std::string to_markdown(const TasteProfile& p) {
  std::string out = "# Taste profile\n\nContainer: " + p.container_tag + "\n";
  // With no events, only the header and a hint are written.
  if (p.event_count == 0) {
    out += "\nNo Taste evidence yet: record events or import prompts to build the profile.";
    return out;
  }
  out += "Learned from " + std::to_string(p.event_count) + " events (" +
         std::to_string(p.prompt_count) + " prompts); newest evidence first.\n\nEvents:";
  bool first = true;
  for (const auto& [type, n] : p.by_type) {
    out += first ? " " : ", ";
    out += type + " " + std::to_string(n);
    first = false;
  }
  out += "\n";
  markdown_section(out, "Preferences", p.preferences, false);
  markdown_section(out, "Recurring phrasings", p.phrasings, true);
  markdown_section(out, "Accepted", p.accepted, false);
  markdown_section(out, "Rejected", p.rejected, false);
  markdown_section(out, "Corrected", p.corrected, false);
  out.pop_back();  // no line feed after the last line: readers add their own
  return out;
}

}  // namespace korvo::backend
