// Code search: bring a project's index up to date and ask the indexing
// service's /agents/codebase-retrieval endpoint for the code that answers a
// query. search_context is the search; ensure_indexed is the index
// preparation shared with the plan and ask tools.
// Both run on the calling thread (the MCP loop) and make one request at most.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/run_control.h"

namespace korvo::index {

class IndexManager;

// What search_context returns when the service found nothing.
inline constexpr std::string_view kNoContextText = "No relevant code context found for your query.";

// Indexes, then asks the service for code answering `query`. Gives the
// retrieval text or the message the tool shows after "Error: ".
Result<std::string> search_context(const IndexManager& manager, std::string_view query,
                                   const RunControl& control = RunControl{});

// Runs the index run; a "partial" run is logged at WARN and goes on. Gives
// every blob name of the files the run indexed (those of files whose upload
// failed included), or fails with "Failed to index project: {message}"
// (status "error") or "No blobs found after indexing".
Result<std::vector<std::string>> ensure_indexed(const IndexManager& manager,
                                                const RunControl& control = RunControl{});

// The retrieval request body for `query` over `blob_names`, keys in wire order.
std::string retrieval_body(std::string_view query, const std::vector<std::string>& blob_names);

// The "missing_blobs" of a retrieval answer: the listed names the service
// does not hold. Empty when the key is absent or not a list of names (a
// service that does not report them).
std::vector<std::string> decode_missing_blobs(std::string_view body);

// The formatted_retrieval text of a 2xx answer body; nullopt when it is
// missing, null or empty. Fails when the body is not a JSON object or the
// member is neither text nor null.
Result<std::optional<std::string>> decode_retrieval_answer(std::string_view body);

}  // namespace korvo::index
