// The review page: one self-contained HTML document (inline style sheet,
// script and SVG icons, no external resources) that shows a review session's
// enhanced prompt, lets the user edit it and posts the decision back to the
// review server. Served byte for byte by GET /enhance. Thread-safe.
#pragma once

#include <string_view>

namespace korvo::enhancer {

// The whole document, UTF-8.
std::string_view review_page_html();

}  // namespace korvo::enhancer
