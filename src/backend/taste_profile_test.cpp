/*
 * Exercises learn_taste, preference_sentences, to_json, to_markdown and iso_time on hand-built
 * event histories. history gives each event a seq and created_at that grow with its position, so
 * later entries are always the newer evidence. texts reduces an item list to its wording so
 * matchers can compare it. The cases cover sentence splitting, merging one wording seen across
 * several events, counting an event once per item, the empty profile's rendered forms and the
 * shortening of long evidence.
 */
#include "backend/taste_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvo::backend {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Events in the order they happened; seq and time grow with the index.
std::vector<MemoryEvent> history(std::vector<std::pair<std::string, std::string>> typed) {
  std::vector<MemoryEvent> out;
  int64_t seq = 0;
  for (auto& [type, content] : typed) {
    ++seq;
    MemoryEvent e;
    e.id = "evt_" + std::to_string(seq);
    e.type = type;
    e.content = content;
    e.seq = seq;
    // Event 1 gets 1700000001000 ms; that value is what the rendering test expects back as its
    // "last" and "lastSeen" text.
    e.created_at = 1700000000000 + seq * 1000;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> texts(const std::vector<TasteItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.text);
  return out;
}

// Expected splits: sentence ends, list lines and semicolons each cut a sentence, punctuation stays
// with it, and text without a preference yields nothing, empty text included.
TEST(TasteProfile, PreferenceSentences) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"Fix the build. I prefer small commits!", {"I prefer small commits!"}},
      {"- Always run the linter\n- update docs", {"Always run the linter"}},
      {"Do not use exceptions; use Result instead",
       {"Do not use exceptions;", "use Result instead"}},
      {"Make sure tests pass. Don't touch main.cpp.",
       {"Make sure tests pass.", "Don't touch main.cpp."}},
      {"Rename foo.bar to baz", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(preference_sentences(c.text), c.want);
  }
}

TEST(TasteProfile, CountsEvidenceNewestFirst) {
  // Events 1 and 4 state "always use tabs"; events 5 and 6 both describe the same change, one
  // rejected and one reverted.
  auto events = history({
      {"prompt_submitted", "Add unit tests for the parser. Always use tabs."},
      {"assistant_response_accepted", "Refactored parse() into two functions"},
      {"prompt_submitted", "add unit tests for the lexer"},
      {"preference_corrected", "always use tabs"},
      {"assistant_response_rejected", "Switched the project to exceptions"},
      {"user_reverted_change", "Switched the project to exceptions."},
      {"review_comment_added", "Avoid global state here"},
      {"prompt_submitted", "Please add unit tests for the cache"},
  });
  TasteProfile p = learn_taste("team", events);
  EXPECT_EQ(p.event_count, 8);
  EXPECT_EQ(p.prompt_count, 3);
  EXPECT_EQ(p.by_type.at("prompt_submitted"), 3);

  // "always use tabs" was said twice (case and full stop aside); the
  // correction is newer than the prompt, so it is the wording shown.
  ASSERT_EQ(p.preferences.size(), 2u);
  // The review comment is event 7, the newest preference, so it sorts ahead of the tabs item,
  // whose newest evidence is event 4.
  EXPECT_EQ(p.preferences[0].text, "Avoid global state here");
  EXPECT_EQ(p.preferences[1].text, "always use tabs");
  EXPECT_EQ(p.preferences[1].count, 2);
  EXPECT_THAT(p.preferences[1].types, ElementsAre("preference_corrected", "prompt_submitted"));

  // Recurring in three prompts; the shorter runs inside it are not repeated.
  EXPECT_THAT(texts(p.phrasings), ElementsAre("add unit tests"));
  EXPECT_EQ(p.phrasings[0].count, 3);
  EXPECT_EQ(p.phrasings[0].last_seen, events.back().created_at);

  EXPECT_THAT(texts(p.accepted), ElementsAre("Refactored parse() into two functions"));
  ASSERT_EQ(p.rejected.size(), 1u);
  // The rejection and the revert merge despite the trailing full stop; the text shown is the newer
  // revert's wording.
  EXPECT_EQ(p.rejected[0].count, 2);
  EXPECT_EQ(p.rejected[0].text, "Switched the project to exceptions.");
  // Both the review comment and the explicit correction count as corrections, newest (event 7)
  // first.
  EXPECT_THAT(texts(p.corrected), ElementsAre("Avoid global state here", "always use tabs"));
}

// Both prompts repeat their wording inside themselves, which must neither double a count nor make
// a phrasing recur.
TEST(TasteProfile, OneEventCountsOncePerItem) {
  auto events = history({{"prompt_submitted", "Never use goto. never use goto!"},
                         {"prompt_submitted", "unit tests unit tests"}});
  TasteProfile p = learn_taste("t", events);
  ASSERT_EQ(p.preferences.size(), 1u);
  EXPECT_EQ(p.preferences[0].count, 1);
  EXPECT_THAT(p.phrasings, IsEmpty()) << "a phrase repeated inside one prompt is not recurring";
}

// With no events, the Markdown is a fixed notice and every JSON section is an empty array rather
// than missing.
TEST(TasteProfile, EmptyAndRenderedForms) {
  TasteProfile empty = learn_taste("solo", {});
  EXPECT_EQ(to_markdown(empty),
            "# Taste profile\n\nContainer: solo\n\nNo Taste evidence yet: record events or import "
            "prompts to build the profile.");
  nlohmann::json j = to_json(empty);
  EXPECT_EQ(j["eventCount"], 0);
  EXPECT_EQ(j["preferences"], nlohmann::json::array());

  TasteProfile p = learn_taste("t", history({{"preference_corrected", "Prefer snake_case"}}));
  std::string md = to_markdown(p);
  // One corrected event yields a preference with count 1 and last seen at event 1's time; the sign
  // after the count is the multiplication sign.
  EXPECT_NE(md.find("## Preferences\n\n- Prefer snake_case (seen 1\u00d7, last "
                    "2023-11-14T22:13:21.000Z)\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("## Accepted\n\n- none yet\n"), std::string::npos) << md;
  nlohmann::json pj = to_json(p);
  EXPECT_EQ(pj["preferences"][0]["sources"], nlohmann::json::array({"preference_corrected"}));
  EXPECT_EQ(pj["corrected"][0]["lastSeen"], "2023-11-14T22:13:21.000Z");
}

// The text ends in two two-byte characters past 300 ASCII bytes, so shortening must not split a
// UTF-8 sequence and must end with an ellipsis.
TEST(TasteProfile, LongEvidenceIsShortenedAtACharacterBoundary) {
  std::string long_text = "Always " + std::string(300, 'x') + "\u00e9\u00e9";
  TasteProfile p = learn_taste("t", history({{"preference_corrected", long_text}}));
  ASSERT_EQ(p.preferences.size(), 1u);
  const std::string& shown = p.preferences[0].text;
  EXPECT_LT(shown.size(), long_text.size());
  EXPECT_TRUE(shown.ends_with("\u2026"));
  EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace korvo::backend
