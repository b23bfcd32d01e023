/*
 * Tests that request ids are fresh version-4 UUIDs, that each session id is made once even when
 * eight threads race for it, and that the indexing headers come in a fixed order.
 */
#include "http/indexing.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace korvo::http {
namespace {

// Accepts only the 36-character lower-case form: dashes at positions 8, 13, 18 and 23, the version
// digit 4 at position 14, and 8, 9, a or b at position 19, as in
// xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Ids, RequestIdsAreFreshLowerCaseV4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = generate_request_id();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  // A set of size 100 means no two of the 100 ids were equal.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, EachSessionIdIsMadeOnceEvenUnderARace) {
  std::vector<std::string> index(8), enhancer(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      index[t] = get_session_id(SessionKind::IndexManager);
      enhancer[t] = get_session_id(SessionKind::PromptEnhancer);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(index[t], index[0]);
    EXPECT_EQ(enhancer[t], enhancer[0]);
  }
  EXPECT_TRUE(is_uuid_v4(index[0])) << index[0];
  EXPECT_TRUE(is_uuid_v4(enhancer[0])) << enhancer[0];
  EXPECT_NE(index[0], enhancer[0]);
  // Equal addresses show the function returns the same stored string each time, not a copy.
  EXPECT_EQ(&get_session_id(SessionKind::IndexManager), &get_session_id(SessionKind::IndexManager));
}

TEST(IndexingHeaders, FixedOrderAndValues) {
  EXPECT_EQ(indexing_headers("tok", "rid", "sid"), (Headers{{"Content-Type", "application/json"},
                                                            {"User-Agent", "ravadur.cli/0.12.0"},
                                                            {"x-request-id", "rid"},
                                                            {"x-request-session-id", "sid"},
                                                            {"Authorization", "Bearer tok"}}));
}

}  // namespace
}  // namespace korvo::http
