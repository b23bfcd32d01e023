// Identifier-aware search terms for code: the text that korvo-backend feeds
// to its FTS5 index and the terms it looks up for a query. A word is a run of
// ASCII letters, digits, '_' and non-ASCII characters; it gives its whole
// lower-cased form (without underscores) plus its parts split at '_', at camelCase humps
// (parseHTTPRequest -> parse, http, request) and between letters and digits
// (utf8Decode -> utf, 8, decode). Pure functions, thread-safe.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/db.h"
#include "base/error.h"

namespace korvo::backend {

// Calls fn(word) for every word of `text`, in order.
void for_each_word(std::string_view text, const std::function<void(std::string_view)>& fn);

// Calls fn(term) for the lower-cased terms of one word: its parts, then the
// whole. `term` is valid only during the call.
void for_each_word_term(std::string_view word, const std::function<void(std::string_view)>& fn);

// True for common English words and words about searching ("the", "how",
// "find", "code"), compared in lower case.
bool is_stop_word(std::string_view lower_word);

// Appends the terms of `text` to `out`, each followed by a space.
void append_terms(std::string_view text, std::string& out);
// Calls fn(context, term) for each term append_terms() would append, in
// order, without building the string; `term` is valid only during the call.
void each_term(std::string_view text, void (*fn)(void*, std::string_view), void* context);

// The distinct terms of a query in first-seen order, common English words
// ("the", "how", "does", ...) dropped unless nothing else is left.
std::vector<std::string> query_terms(std::string_view query);

// An FTS5 MATCH expression that matches any of the terms, each quoted as a
// phrase; "" when there are none.
std::string match_expression(const std::vector<std::string>& terms);

// Registers the FTS5 tokenizer korvo_terms on `db`: it splits text that is
// already a list of terms (append_terms' output) at spaces, so that FTS5's
// writer spends no time on Unicode rules. Queries pass through it too.
Result<void> register_terms_tokenizer(Db& db);

// The stems the index keeps: each term passed through FTS5's "porter"
// tokenizer over korvo_terms, exactly as a "porter korvo_terms" FTS5 table
// stems what it indexes and what it is asked for, so that posting lists
// built here and FTS5's agree term for term. Thread-safe.
// Returns stems[i] for terms[i]; a term must hold no byte up to ' '.
Result<std::vector<std::string>> stem_terms(std::span<const std::string_view> terms);
Result<std::string> stem_term(std::string_view term);

}  // namespace korvo::backend
