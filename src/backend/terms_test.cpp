/*
 * Tests the term extraction declared in terms.h through its public functions only. terms_of turns
 * the space-terminated string from append_terms back into a list, so each case can compare the
 * terms in order. each_term is checked against that same list. query_terms and match_expression
 * are checked on small queries.
 */
#include "backend/terms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvo::backend {
namespace {

using ::testing::ElementsAreArray;

// Splits at every space, so each term must end with one. A last term with no trailing space would
// be lost from the list, and the check after the loop catches that: for "ab " the loop pushes "ab"
// at i=2 and leaves start=3, which equals out.size().
std::vector<std::string> terms_of(std::string_view text) {
  std::string out;
  append_terms(text, out);
  std::vector<std::string> terms;
  size_t start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ' ') {
      terms.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(start, out.size()) << "every term ends with a space";
  return terms;
}

// As the cases show, a word gives its parts first, then its whole form, but only when it split
// into more than one part ("parse" and "__init__" give one term each). Parts shorter than two
// bytes are dropped ("8", "x", "1"), while the whole form stays ("v2x", "a1b2"). Stop words such
// as "if" and "return" are kept here; only query_terms drops them.
TEST(Terms, SplitsIdentifiersAndKeepsTheWhole) {
  struct Case {
    const char* text;
    std::vector<std::string> terms;
  } cases[] = {
      {"parse", {"parse"}},
      {"parseRequest", {"parse", "request", "parserequest"}},
      {"parseHTTPRequest", {"parse", "http", "request", "parsehttprequest"}},
      {"HTTPServer", {"http", "server", "httpserver"}},
      {"snake_case_name", {"snake", "case", "name", "snakecasename"}},
      {"verify_bearer VerifyBearer",
       {"verify", "bearer", "verifybearer", "verify", "bearer", "verifybearer"}},
      {"__init__", {"init"}},
      {"utf8Decode", {"utf", "decode", "utf8decode"}},  // "8" is too short alone
      {"sha256sum", {"sha", "256", "sum", "sha256sum"}},
      {"MAX_BLOB_SIZE", {"max", "blob", "size", "maxblobsize"}},
      {"x = y + 1;", {}},
      {"a.b->c(dd)", {"dd"}},
      {"Größe", {"größe"}},  // non-ASCII letters stay in the word; FTS5 folds their case
      {"if (count > 10) return", {"if", "count", "10", "return"}},
      {"é ab 7 42 x1 y", {"é", "ab", "42", "x1"}},  // one byte is too short alone
      {"v2x 2x x2 a1b2", {"v2x", "2x", "x2", "a1b2"}},
      {"NULL Einval", {"null", "einval"}},
  };
  // SCOPED_TRACE puts the input text on any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(terms_of(c.text), ElementsAreArray(c.terms));
  }
}

// A word longer than 64 bytes gives no term of its own.
TEST(Terms, DropsVeryLongWords) {
  std::string blob(100, 'a');
  EXPECT_TRUE(terms_of(blob).empty());
  // The 105-byte word still yields its short part "tail"; neither the 100-byte part nor the whole
  // form appears.
  EXPECT_THAT(terms_of(blob + "_tail"), ElementsAreArray({"tail"}));
  // Up to 64 bytes are kept, letters or digits alike.
  for (char c : {'a', '7'}) {
    EXPECT_THAT(terms_of(std::string(64, c)), ElementsAreArray({std::string(64, c)}));
    EXPECT_TRUE(terms_of(std::string(65, c)).empty());
  }
}

// each_term() gives the terms append_terms() writes, in order.
TEST(Terms, EachTermGivesWhatAppendTermsWrites) {
  // Mixes C code, a non-ASCII word, a 70-byte word that is dropped and a 64-byte word that is
  // kept, so each_term must follow every rule the cases above check.
  const std::string text =
      "static int parseHTTPRequest(struct sk_buff *skb, u32 len) { return -EINVAL; }\n"
      "  x = utf8Decode(Größe, 0x7f, __init__, MAX_BLOB_SIZE); // 42 v2x ab c\n" +
      std::string(70, 'q') + " " + std::string(64, 'w');
  std::vector<std::string> each;
  // each_term takes a plain function pointer and a void* context, so the lambda captures nothing
  // and receives the vector through `context`.
  each_term(
      text,
      [](void* out, std::string_view term) {
        // `term` is valid only during the call, so it is copied into a std::string.
        static_cast<std::vector<std::string>*>(out)->emplace_back(term);
      },
      &each);
  EXPECT_THAT(each, ElementsAreArray(terms_of(text)));
}

// The stop words "where", "is", "the", "code" and "that" are dropped, and "parses" is kept as
// written. In the second query, the later "parse" and "request" repeat terms already seen and are
// left out.
TEST(Terms, QueryDropsCommonWordsAndDuplicates) {
  EXPECT_THAT(query_terms("Where is the code that parses the HTTP request headers?"),
              ElementsAreArray({"parses", "http", "request", "headers"}));
  EXPECT_THAT(query_terms("parseRequest and parse request"),
              ElementsAreArray({"parse", "request", "parserequest"}));
  // Only common words: they are all there is to search for.
  EXPECT_THAT(query_terms("what is this"), ElementsAreArray({"what", "is", "this"}));
  // Punctuation alone holds no word, so there are no terms at all.
  EXPECT_TRUE(query_terms("?!").empty());
}

// Each term is put in double quotes so that FTS5 reads words like "or" and "not" as phrases, not
// operators. The terms are joined with OR, and a quote inside a term is doubled.
TEST(Terms, MatchExpressionQuotesEveryTerm) {
  EXPECT_EQ(match_expression({}), "");
  EXPECT_EQ(match_expression({"or", "not"}), R"("or" OR "not")");
  // Words never contain quotes, but the expression stays well-formed if one did.
  EXPECT_EQ(match_expression({"a\"b"}), R"("a""b")");
}

}  // namespace
}  // namespace korvo::backend
