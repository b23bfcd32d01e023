// Execution of the search_context tool: argument checks, then the index run
// and the retrieval request of the project's IndexManager.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "index/manager.h"
#include "index/search.h"
#include "tools/search_context.h"

namespace korvo::tools {
namespace {

std::string run(const SearchContextArgs& args, const ToolContext& context) {
  auto logger = log::logger("korvod::tools::search_context");
  // Neither value is trimmed: a query of blanks is a query.
  if (!args.query || args.query->empty()) return "Error: query is required";
  if (!args.project_root_path || args.project_root_path->empty()) {
    return "Error: project_root_path is required";
  }
  std::string path = *args.project_root_path;
  std::replace(path.begin(), path.end(), '\\', '/');

  // Symbolic links are followed; unreadable metadata counts as missing. This
  // test comes before any WSL path conversion, on purpose.
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return "Error: Project path does not exist: " + path;
  if (!std::filesystem::is_directory(status))
    return "Error: Project path is not a directory: " + path;

  logger->info("Executing search_context for: {}", path);
  if (context.cancelled()) return kCancelledText;
  auto manager = index::IndexManager::create(context.config, path, context.clients.indexing);
  if (!manager) {
    logger->error("Failed to create IndexManager: {}", manager.error().message());
    return "Error: " + manager.error().message();
  }
  auto text = index::search_context(*manager, *args.query, *context.control);
  if (!text) {
    logger->error("Search failed: {}", text.error().message());
    return "Error: " + text.error().message();
  }
  return std::move(*text);
}

}  // namespace

std::string SearchContextTool::execute(const SearchContextArgs& args, const ToolContext& context) {
  try {
    return run(args, context);
  } catch (const std::exception& e) {
    // Nothing below is expected to throw; should it (memory exhaustion), the
    // loop still gets a tool answer.
    log::logger("korvod::tools::search_context")->error("Search failed: {}", e.what());
    return std::string("Error: ") + e.what();
  }
}

}  // namespace korvo::tools
