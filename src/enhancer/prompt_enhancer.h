// The prompt enhancer: rewrites a user's request with the configured backend
// (the indexing service's /prompt-enhancer or /chat-stream, or a Claude,
// OpenAI or Gemini model), using the project's indexed blob names as code
// context. One PromptEnhancer per tool call or one-shot run; it may be used
// from any thread, and call_prompt_enhancer_api_static may run concurrently
// with the same client and Config (re-enhancements from the review page).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "http/client.h"

namespace korvo::enhancer {

class EnhancerServer;  // the review server (review_server.h)

// One enhancement request with the endpoint configured now
// (KORVO_ENHANCER_ENDPOINT, read on every call): gives the enhanced prompt or
// the failing step's message. Blob names go to both indexing-service
// endpoints (the service draws code only from them) and to no model provider.
// Needs no PromptEnhancer: the review page's re-enhance calls it too.
Result<std::string> call_prompt_enhancer_api_static(const http::Client& client,
                                                    const Config& config, std::string_view prompt,
                                                    std::string_view conversation_history,
                                                    const std::vector<std::string>& blob_names);

class PromptEnhancer {
 public:
  // Builds the enhancer's own HTTP client (60 s per request); fails with the
  // client's error text.
  static Result<PromptEnhancer> create(std::shared_ptr<const Config> config);

  // Direct enhancement: loads the code context of project_root (when given),
  // runs one enhancement and returns its result unchanged, success or error.
  Result<std::string> enhance_simple(std::string_view prompt, std::string_view conversation_history,
                                     const std::optional<std::string>& project_root) const;

  // Reviewed enhancement: loads the code
  // context like enhance_simple, registers the re-enhance function on the
  // review server (replacing any earlier one), enhances once, then hands the
  // result to interact_with_user. Gives what the user decided: the edited
  // prompt, the original prompt or "__END_CONVERSATION__"; or the error of the
  // enhancement or of the review.
  Result<std::string> enhance(std::string_view prompt, std::string_view conversation_history,
                              const std::optional<std::string>& project_root);

  // The review itself: starts the review server
  // if needed, opens a session for `enhanced_prompt`, opens the browser on it
  // and waits up to the server's time-out for the user's decision text.
  Result<std::string> interact_with_user(const std::string& enhanced_prompt,
                                         const std::string& original_prompt,
                                         const std::string& conversation_history,
                                         const std::vector<std::string>& blob_names);

  // Every blob name of the project's index file (.korvod/index.bin), in the
  // index's order, duplicates kept. Creates .korvod (and its .gitignore line)
  // when missing, but never the project directory itself: a root that is not
  // an existing directory gives an empty list. A missing file gives an empty
  // list silently; an unreadable
  // or undecodable one gives an empty list and one WARN line. Never fails.
  static std::vector<std::string> load_blob_names(const std::string& project_root);

  // Shows `url` in the user's browser: explorer.exe under WSL
  // unless force_xdg_open, else the desktop's URL opener. Failures are only
  // logged, with the URL, so the user can open it by hand.
  void open_browser(const std::string& url) const;

  const std::shared_ptr<const Config>& config() const { return config_; }
  const std::shared_ptr<const http::Client>& client() const { return client_; }

 private:
  // load_blob_names for project_root when given, with the INFO line of the
  // chunks loaded or the WARN line of enhancing without code context.
  static std::vector<std::string> code_context(const std::optional<std::string>& project_root);

  PromptEnhancer(std::shared_ptr<const Config> config, std::shared_ptr<const http::Client> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  std::shared_ptr<const Config> config_;
  // Shared so that a re-enhance function registered on the review server can
  // keep using it after this PromptEnhancer is gone.
  std::shared_ptr<const http::Client> client_;
  // The process-wide review server; null until the reviewed flow first needs
  // it (enhance() obtains the shared instance and stores it here).
  std::shared_ptr<EnhancerServer> server_;
};

}  // namespace korvo::enhancer
