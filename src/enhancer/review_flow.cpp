// The reviewed enhancement: enhance once, then let the user decide on the
// review page (review_server.h) what the tool returns.
#include "base/log.h"
#include "enhancer/prompt_enhancer.h"
#include "enhancer/review_server.h"

namespace korvo::enhancer {
namespace {

// Uses the same logger name as prompt_enhancer.cpp, so both files' lines land in one captured
// stream.
std::shared_ptr<spdlog::logger> logger() {
  return log::logger("korvod::enhancer::prompt_enhancer");
}

}  // namespace

// The order matters: code context, then the re-enhance function, then the first enhancement, then
// the review. The review starts only if the first enhancement succeeds.
Result<std::string> PromptEnhancer::enhance(std::string_view prompt,
                                            std::string_view conversation_history,
                                            const std::optional<std::string>& project_root) {
  auto log = logger();
  log->info("Starting prompt enhancement...");
  std::vector<std::string> blob_names = code_context(project_root);

  // The registered function replaces any earlier one on the shared server, and it captures the
  // shared pointers rather than this.
  if (!server_) server_ = EnhancerServer::shared();
  // The page's re-enhancements run on server threads, possibly after this
  // PromptEnhancer is gone: the function keeps the client and Config alive.
  server_->set_enhance_callback(
      [client = client_, config = config_](const std::string& text, const std::string& history,
                                           const std::vector<std::string>& blobs) {
        return call_prompt_enhancer_api_static(*client, *config, text, history, blobs);
      });

  log->info("Calling prompt-enhancer API...");
  auto enhanced =
      call_prompt_enhancer_api_static(*client_, *config_, prompt, conversation_history, blob_names);
  // A failure returns here, so no session is created and no browser is opened.
  if (!enhanced) return enhanced;
  log->info("Enhancement complete");
  log->info("Starting Web UI for user review...");

  auto decision = interact_with_user(*enhanced, std::string(prompt),
                                     std::string(conversation_history), blob_names);
  // The closing INFO line is logged only for a decision, not for a review error.
  if (decision) log->info("Prompt enhancement complete");
  return decision;
}

Result<std::string> PromptEnhancer::interact_with_user(const std::string& enhanced_prompt,
                                                       const std::string& original_prompt,
                                                       const std::string& conversation_history,
                                                       const std::vector<std::string>& blob_names) {
  if (!server_) server_ = EnhancerServer::shared();
  // A start failure's error is returned as is, and no session is created.
  if (auto started = server_->start(); !started) return std::unexpected(started.error());

  auto session =
      server_->create_session(enhanced_prompt, original_prompt, conversation_history, blob_names);
  std::string url = server_->session_url(session.id);
  logger()->info("Please open in browser: {}", url);
  open_browser(url);
  // Waits on this thread for the page's submit, which is why the tests run the review under
  // std::async.
  return server_->await_decision(session);
}

}  // namespace korvo::enhancer
