// The --index-only one-shot mode: indexes the working directory once and
// ends with 0 (success), 2 (some batches failed) or an error (status 1).
// Writes nothing to standard output; the outcome goes to the log.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "index/manager.h"
#include "main/modes.h"

namespace korvo::main {

ModeResult run_index_only_mode(const Args&, const std::shared_ptr<const Config>& config) {
  auto logger = log::logger("korvod");
  logger->info("Index-only mode: indexing current directory");

  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(ec.message());
  const std::string root = cwd.string();
  logger->info("Project root: {:?}", root);

  auto manager = index::IndexManager::create(config, root);
  if (!manager) return fail(manager.error());
  index::IndexResult result = manager->index_project();

  if (result.status == index::kStatusSuccess) {
    logger->info("Indexing completed successfully: {}", result.message);
    if (result.stats) {
      logger->info("Stats: {} total blobs, {} existing, {} new", result.stats->total_blobs,
                   result.stats->cached_blobs, result.stats->new_blobs);
    }
    return 0;
  }
  if (result.status == index::kStatusPartial) {
    logger->warn("Indexing completed with warnings: {}", result.message);
    if (result.stats) {
      const index::IndexStats& s = *result.stats;
      if (s.failed_batches) {
        logger->warn("Stats: {} total blobs, {} existing, {} new, {} failed batches",
                     s.total_blobs, s.cached_blobs, s.new_blobs, *s.failed_batches);
      } else {
        logger->warn("Stats: {} total blobs, {} existing, {} new", s.total_blobs,
                     s.cached_blobs, s.new_blobs);
      }
    }
    return 2;
  }
  return fail("Indexing failed: " + result.message);
}

}  // namespace korvo::main
