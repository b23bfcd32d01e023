/*
 * Turns a user's prompt into an enhanced one by sending it to the backend that the endpoint
 * setting names, using the project's indexed blob names as code context.
 * call_prompt_enhancer_api_static makes one round trip. A model provider gets the prompt and the
 * parsed chat history, while the indexing service gets a request body that also carries the blob
 * names. Both kinds of answer then pass through finish_enhanced_text. PromptEnhancer loads the
 * blob names from .korvod/index.bin and then takes one of two paths. It either returns one
 * enhancement directly, or it registers a re-enhance function on the shared review server,
 * enhances once and blocks until the user decides on the review page. The client and Config are
 * held in shared pointers so that the registered function can outlive the enhancer.
 */
#include "enhancer/prompt_enhancer.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/log.h"
#include "enhancer/browser.h"
#include "enhancer/review_server.h"
#include "enhancer/text_rules.h"
#include "index/index_file.h"
#include "index/paths.h"
#include "indexing_enhancer/indexing_enhancer.h"
#include "providers/providers.h"

namespace korvo::enhancer {
namespace {

// Every log line in this file goes to this named logger, and the tests capture lines under this
// exact name.
std::shared_ptr<spdlog::logger> logger() {
  return log::logger("korvod::enhancer::prompt_enhancer");
}

// Maps each endpoint to the INFO line logged before a call. A value outside the five cases gives
// an empty line.
std::string_view using_message(EnhancerEndpoint endpoint) {
  switch (endpoint) {
    case EnhancerEndpoint::New:
      return "Using NEW prompt-enhancer endpoint";
    case EnhancerEndpoint::Old:
      return "Using OLD chat-stream endpoint";
    case EnhancerEndpoint::Claude:
      return "Using Claude API endpoint";
    case EnhancerEndpoint::OpenAI:
      return "Using OpenAI API endpoint";
    case EnhancerEndpoint::Gemini:
      return "Using Gemini API endpoint";
  }
  return "";
}

// The whole file, or the reason it cannot be read.
Result<std::string> read_whole(const std::filesystem::path& path) {
  // file_size also fails when the path is a directory, so an index.bin that is a directory is
  // reported as a read failure. The size limit is checked before any byte is read, so an oversized
  // index is never loaded into memory.
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(path.string() + ": " + ec.message());
  if (size > index::kMaxIndexBytes) {
    return fail(path.string() + ": " + std::to_string(size) + " bytes, more than the limit of " +
                std::to_string(index::kMaxIndexBytes));
  }
  std::ifstream in(path, std::ios::binary);
  // The message comes from errno as the failed open left it.
  if (!in) return fail(path.string() + ": " + std::generic_category().message(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Only a hard stream error counts here. An empty file reads as an empty string and is left for
  // decode_index to reject.
  if (in.bad()) return fail(path.string() + ": read error");
  return bytes.str();
}

}  // namespace

// The endpoint is read anew on each call, so a change to KORVO_ENHANCER_ENDPOINT applies to the
// next enhancement. For example, Old has no provider, so its request goes to the indexing service
// on the ChatStream route; Claude has a provider, so it takes the provider path and gets no blob
// names.
Result<std::string> call_prompt_enhancer_api_static(const http::Client& client,
                                                    const Config& config, std::string_view prompt,
                                                    std::string_view conversation_history,
                                                    const std::vector<std::string>& blob_names) {
  EnhancerEndpoint endpoint = get_enhancer_endpoint();
  logger()->info("{}", using_message(endpoint));
  Result<std::string> answer;
  // provider_of yields a value only for the model providers. No value means one of the two
  // indexing-service endpoints.
  if (auto provider = provider_of(endpoint)) {
    auto settings = providers::get_third_party_config(*provider);
    // Missing provider settings, such as a blank token, fail here before any request is sent.
    if (!settings) return std::unexpected(settings.error());
    auto user_prompt = build_third_party_prompt(prompt);
    if (!user_prompt) return user_prompt;
    answer = providers::call_provider(*provider, client, *settings, *user_prompt,
                                      parse_chat_history(conversation_history));
  } else {
    // The body depends on the endpoint, and this is the only place the blob names are sent.
    auto body = build_indexing_request(endpoint, prompt, conversation_history, blob_names);
    if (!body) return body;
    answer = indexing_enhancer::call_indexing_enhancer(
        client, config,
        endpoint == EnhancerEndpoint::Old ? indexing_enhancer::Route::ChatStream
                                          : indexing_enhancer::Route::PromptEnhancer,
        *body);
  }
  // An error passes through unchanged. Only a successful answer is post-processed for its
  // endpoint.
  if (!answer) return answer;
  return finish_enhanced_text(endpoint, *answer);
}

// The client is made once per enhancer and shared, because the re-enhance function that enhance()
// registers captures it and may run after this object is gone.
Result<PromptEnhancer> PromptEnhancer::create(std::shared_ptr<const Config> config) {
  return PromptEnhancer(std::move(config), std::make_shared<const http::Client>(
                                               http::Client::create(http::Profile::Enhancer)));
}

std::vector<std::string> PromptEnhancer::load_blob_names(const std::string& project_root) {
  // The root comes from a tool argument: a directory that does not exist
  // has no index, and is not created just to look for one.
  std::error_code root_ec;
  // An empty root skips the directory check and goes straight to get_korvod_dir.
  if (!project_root.empty() && !std::filesystem::is_directory(project_root, root_ec)) return {};
  // get_korvod_dir creates .korvod and its .gitignore entry when they are missing, as the tests
  // expect, which is why the directory check must come first.
  std::filesystem::path path =
      std::filesystem::path(index::get_korvod_dir(project_root)) / "index.bin";
  std::error_code ec;
  // A missing index is the ordinary no-context case and logs nothing here. code_context reports it
  // instead.
  if (!std::filesystem::exists(path, ec)) return {};

  auto bytes = read_whole(path);
  if (!bytes) {
    logger()->warn("Failed to read index file: {}", bytes.error().message());
    return {};
  }
  auto data = index::decode_index(*bytes);
  if (!data) {
    logger()->warn("Failed to parse index file: {}", data.error().message());
    return {};
  }
  return index::get_all_blob_hashes(*data);
}

std::vector<std::string> PromptEnhancer::code_context(
    const std::optional<std::string>& project_root) {
  std::vector<std::string> blob_names;
  // Without a root nothing is loaded. An empty list from either case gives the WARN line, and the
  // INFO count includes duplicate names.
  if (project_root) blob_names = load_blob_names(*project_root);
  if (!blob_names.empty()) {
    logger()->info("Loaded {} file chunks", blob_names.size());
  } else {
    logger()->warn("No index data found, enhancing without code context");
  }
  return blob_names;
}

Result<std::string> PromptEnhancer::enhance_simple(
    std::string_view prompt, std::string_view conversation_history,
    const std::optional<std::string>& project_root) const {
  auto log = logger();
  log->info("Starting simple prompt enhancement (no Web UI)...");
  std::vector<std::string> blob_names = code_context(project_root);
  log->info("Calling prompt-enhancer API...");
  auto result =
      call_prompt_enhancer_api_static(*client_, *config_, prompt, conversation_history, blob_names);
  // Completion is logged only on success. A failure is returned exactly as the enhancement
  // produced it.
  if (result) log->info("Enhancement complete");
  return result;
}

// ---- Reviewed enhancement: enhance once, then let the user decide on the
// ---- review page (review_server.h) what the tool returns.

Result<std::string> PromptEnhancer::enhance(std::string_view prompt,
                                            std::string_view conversation_history,
                                            const std::optional<std::string>& project_root) {
  auto log = logger();
  log->info("Starting prompt enhancement...");
  std::vector<std::string> blob_names = code_context(project_root);

  // The server is fetched lazily and kept, so later calls on this enhancer reuse the same
  // process-wide instance. The function is registered before the first enhancement and replaces
  // whatever an earlier enhance() left on the shared server.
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
  // A failed enhancement returns here, before the review server starts or a browser opens.
  if (!enhanced) return enhanced;
  log->info("Enhancement complete");
  log->info("Starting Web UI for user review...");

  // interact_with_user takes owning strings, so the prompt and history views are copied for the
  // session.
  auto decision = interact_with_user(*enhanced, std::string(prompt),
                                     std::string(conversation_history), blob_names);
  if (decision) log->info("Prompt enhancement complete");
  return decision;
}

Result<std::string> PromptEnhancer::interact_with_user(const std::string& enhanced_prompt,
                                                       const std::string& original_prompt,
                                                       const std::string& conversation_history,
                                                       const std::vector<std::string>& blob_names) {
  if (!server_) server_ = EnhancerServer::shared();
  // A server that fails to start ends the review with its error, before any session exists.
  if (auto started = server_->start(); !started) return std::unexpected(started.error());

  auto session =
      server_->create_session(enhanced_prompt, original_prompt, conversation_history, blob_names);
  std::string url = server_->session_url(session.id);
  logger()->info("Please open in browser: {}", url);
  // The URL is logged before the browser is asked to open it, so the user still has it if the
  // opener fails.
  open_browser(url);
  // Blocks this thread until the page submits a decision or the server stops waiting.
  return server_->await_decision(session);
}

void PromptEnhancer::open_browser(const std::string& url) const {
  // A null Config counts as not forcing xdg-open.
  bool force = config_ && config_->force_xdg_open;
  // Detection reads /proc only when it can matter.
  bool wsl = !force && index::RuntimeEnv::detect() == index::RuntimeEnv::Wsl;
  open_browser_with(url, force, wsl);
}

}  // namespace korvo::enhancer
