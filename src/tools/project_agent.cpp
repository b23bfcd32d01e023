/*
 * Helpers for tools that call a backend agent: a blankness test, a JSON pretty printer, and
 * index_project_for_agent. That last helper checks a project root, indexes it and gives back the
 * blob names. Cancellation is tested once before indexing and again after a successful one.
 */
#include "tools/project_agent.h"

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "base/strings.h"
#include "index/manager.h"
#include "index/search.h"

namespace korvo::tools {

bool is_blank(const std::optional<std::string>& value) {
  // nullopt and text that trims to empty both count as blank.
  return !value || strings::trim(*value).empty();
}

std::string pretty_json(const nlohmann::json& value) {
  // Two-space indent, non-ASCII kept as is, and invalid UTF-8 replaced rather than thrown on.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<std::string>> index_project_for_agent(
    const std::optional<std::string>& project_root_path, const ToolContext& context,
    std::string_view tool, std::string_view log_target) {
  if (is_blank(project_root_path)) return fail("project_root_path is required");
  std::string path = *project_root_path;
  // The converted path is the one checked, logged and indexed.
  std::replace(path.begin(), path.end(), '\\', '/');

  // Symbolic links are followed; a path whose metadata cannot be read counts
  // as missing.
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return fail("Project path does not exist: " + path);
  if (!std::filesystem::is_directory(status)) {
    return fail("Project path is not a directory: " + path);
  }
  auto log = log::logger(log_target);
  log->info("Executing {} for: {}", tool, path);
  if (context.cancelled()) return fail("Request cancelled");

  auto manager = index::IndexManager::create(context.config, path, context.clients.indexing);
  if (!manager) {
    log->error("Failed to create IndexManager: {}", manager.error().message());
    return fail(manager.error());
  }
  // A failed index result is passed back unchanged.
  auto names = index::ensure_indexed(*manager, *context.control);
  // The agent's request is not worth making for a call that was stopped.
  if (names && context.cancelled()) return fail("Request cancelled");
  return names;
}

}  // namespace korvo::tools
