#include "config/config.h"

#include "base/strings.h"
#include "config/file_tables.h"

namespace korvo {
namespace {

void fill_file_tables(Config& c) {
  const auto& names = config::builtin_text_filenames();
  const auto& exts = config::builtin_text_extensions();
  c.text_filenames = {names.begin(), names.end()};
  c.text_extensions = {exts.begin(), exts.end()};
  c.exclude_patterns = config::builtin_exclude_patterns();
}

std::string resolve_container_tag(const std::optional<std::string>& option) {
  if (option) return *option;
  // Used unchanged when set, even when empty.
  if (auto env = strings::get_env("KORVO_CONTAINER_TAG")) return *env;
  return "default";
}

}  // namespace

bool env_switch(const char* name) {
  auto value = strings::get_env(name);
  if (!value || !strings::is_valid_utf8(*value)) return true;
  std::string v = strings::to_lower(strings::trim(*value));
  return !(v == "0" || v == "off" || v == "false" || v == "disabled");
}

std::string normalize_base_url(const std::string& raw) {
  constexpr std::string_view kHttp = "http://";
  constexpr std::string_view kHttps = "https://";
  std::string url;
  if (raw.size() > 6 && raw.starts_with(kHttp)) {
    std::string_view rest = std::string_view(raw).substr(kHttp.size());
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view host = authority.substr(0, authority.find(':'));
    // Plain HTTP is allowed only towards the local machine.
    if (authority.starts_with("[::1]") || host == "localhost" || host == "127.0.0.1" ||
        host == "::1") {
      url = raw;
    } else {
      url = std::string(kHttps) + std::string(rest);
    }
  } else if (raw.size() >= 8 && raw.starts_with(kHttps)) {
    url = raw;
  } else {
    url = std::string(kHttps) + raw;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string join_url(const std::string& base_url, const std::string& path) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + path.size());
  url.append(base).append(path);
  return url;
}

Result<std::shared_ptr<const Config>> Config::create(const std::string& base_url,
                                                     const std::string& token,
                                                     const ConfigOptions& options) {
  auto c = std::make_shared<Config>();
  c->base_url = normalize_base_url(base_url);
  if (token.empty()) return fail("token cannot be empty");
  c->token = token;
  c->container_tag = resolve_container_tag(options.container_tag);
  c->enable_memory_tools =
      options.enable_memory_tools.value_or(env_switch("KORVO_ENABLE_MEMORY_TOOLS"));
  c->enable_taste_tools =
      options.enable_taste_tools.value_or(env_switch("KORVO_ENABLE_TASTE_TOOLS"));
  c->enable_task_tools = options.enable_task_tools.value_or(env_switch("KORVO_ENABLE_TASK_TOOLS"));
  c->max_lines_per_blob = options.max_lines_per_blob.value_or(800);
  c->retrieval_timeout = options.retrieval_timeout.value_or(60);
  c->upload_timeout = options.upload_timeout;
  c->upload_concurrency = options.upload_concurrency;
  c->no_adaptive = options.no_adaptive;
  c->webbrowser_enhance_prompt = options.webbrowser_enhance_prompt;
  c->force_xdg_open = options.force_xdg_open;
  fill_file_tables(*c);
  return std::shared_ptr<const Config>(std::move(c));
}

std::shared_ptr<const Config> Config::for_third_party_enhancer() {
  auto c = std::make_shared<Config>();
  c->container_tag = resolve_container_tag(std::nullopt);
  c->enable_memory_tools = env_switch("KORVO_ENABLE_MEMORY_TOOLS");
  c->enable_taste_tools = env_switch("KORVO_ENABLE_TASTE_TOOLS");
  c->enable_task_tools = env_switch("KORVO_ENABLE_TASK_TOOLS");
  fill_file_tables(*c);
  return c;
}

}  // namespace korvo
