// The prompt enhancer: POST /prompt-enhancer answers {"text": ...}, POST
// /chat-stream answers "data: {"text": ...}" lines ending with "data: [DONE]".
// With model settings in the environment (PROMPT_ENHANCER_BASE_URL,
// PROMPT_ENHANCER_TOKEN, PROMPT_ENHANCER_MODEL, KORVO_ENHANCER_ENDPOINT) the
// model rewrites the request with the conversation and the relevant code as
// context; otherwise the rewrite is made locally (enhancer_rewrite.h).
//
// Implementation notes: only the client's own blobs are searched:
// /chat-stream lists them as blobs.added_blobs (minus deleted_blobs),
// /prompt-enhancer as blob_names. The store holds many projects, and a
// rewrite must never show code from another one, so a request that lists no
// blobs is rewritten without stored code. The chat-stream message is the client's filled
// instruction template; the request inside it is what the local rewrite
// restates and what is searched for.
#include <string>
#include <vector>

#include "backend/agent_model.h"
#include "backend/enhancer_rewrite.h"
#include "backend/routes.h"
#include "base/log.h"
#include "base/strings.h"

namespace korvo::backend {
namespace {

// Hits asked of the retrieval; the rewrite keeps the best few files of them.
constexpr size_t kMaxHits = 40;

std::shared_ptr<spdlog::logger> logger() { return korvo::log::logger("korvo_backend::enhancer"); }

enum class Form { Single, Stream };

struct ParsedRequest {
  EnhanceInput input;
  std::string instruction;  // chat-stream: the message as sent
  std::vector<std::string> added, deleted;
};

// Writes a 400 naming the fault and gives false.
bool bad(httplib::Response& res, const std::string& message) {
  send_json_error(res, 400, message);
  return false;
}

bool read_history(const nlohmann::json& body, EnhanceInput* input, httplib::Response& res) {
  auto it = body.find("chat_history");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) return bad(res, "chat_history must be an array of {role, content} objects");
  for (size_t i = 0; i < it->size(); ++i) {
    const auto& m = (*it)[i];
    std::string where = "chat_history[" + std::to_string(i) + "]";
    if (!m.is_object()) return bad(res, where + " must be an object");
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || !role->is_string()) return bad(res, where + ".role must be a string");
    if (content == m.end() || !content->is_string()) {
      return bad(res, where + ".content must be a string");
    }
    input->history.push_back({role->get<std::string>(), content->get<std::string>()});
  }
  return true;
}

// The first text node's content, if any node carries one.
std::optional<std::string> first_text_node(const nlohmann::json& body) {
  auto nodes = body.find("nodes");
  if (nodes == body.end() || !nodes->is_array()) return std::nullopt;
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto text = node.find("text_node");
    if (text == node.end() || !text->is_object()) continue;
    auto content = text->find("content");
    if (content != text->end() && content->is_string()) return content->get<std::string>();
  }
  return std::nullopt;
}

bool read_names(const nlohmann::json& blobs, const char* key, std::vector<std::string>* out,
                httplib::Response& res) {
  auto it = blobs.find(key);
  if (it == blobs.end() || it->is_null()) return true;
  std::string where = std::string("blobs.") + key;
  if (!it->is_array()) return bad(res, where + " must be an array of blob names");
  out->reserve(it->size());
  for (const auto& name : *it) {
    if (!name.is_string()) return bad(res, where + " must hold only strings");
    out->push_back(name.get<std::string>());
  }
  return true;
}

std::optional<ParsedRequest> parse(Form form, const nlohmann::json& body, httplib::Response& res) {
  if (!body.is_object()) {
    bad(res, "request body must be a JSON object");
    return std::nullopt;
  }
  ParsedRequest r;
  if (form == Form::Single) {
    auto content = first_text_node(body);
    if (!content) {
      bad(res, "nodes must hold a text node: [{\"text_node\": {\"content\": \"...\"}}]");
      return std::nullopt;
    }
    r.input.request = std::move(*content);
  } else {
    auto message = body.find("message");
    if (message != body.end() && message->is_string()) {
      r.instruction = message->get<std::string>();
    } else if (auto content = first_text_node(body)) {
      r.instruction = std::move(*content);
    } else {
      bad(res, "message must be a string");
      return std::nullopt;
    }
    r.input.request = request_from_message(r.instruction);
    if (auto blobs = body.find("blobs"); blobs != body.end() && !blobs->is_null()) {
      if (!blobs->is_object()) {
        bad(res, "blobs must be an object with added_blobs");
        return std::nullopt;
      }
      if (!read_names(*blobs, "added_blobs", &r.added, res) ||
          !read_names(*blobs, "deleted_blobs", &r.deleted, res)) {
        return std::nullopt;
      }
    }
    if (auto g = body.find("user_guidelines"); g != body.end() && !g->is_null()) {
      if (!g->is_string()) {
        bad(res, "user_guidelines must be a string");
        return std::nullopt;
      }
      r.input.guidelines = std::string(strings::trim(g->get_ref<const std::string&>()));
    }
  }
  if (form == Form::Single) {
    auto names = read_blob_names(body, res);
    if (!names) return std::nullopt;
    r.added = std::move(*names);
  }
  r.input.code_listed = !r.added.empty();
  if (!read_history(body, &r.input, res)) return std::nullopt;
  return r;
}

Result<std::vector<CodeSnippet>> relevant_code(Backend& backend, const ParsedRequest& r) {
  // Search for the request; a blank one falls back to the last user turn.
  std::string query = r.input.request;
  if (strings::trim(query).empty()) {
    for (auto it = r.input.history.rbegin(); it != r.input.history.rend(); ++it) {
      if (it->role == "user") {
        query = it->content;
        break;
      }
    }
  }
  if (strings::trim(query).empty()) return std::vector<CodeSnippet>{};

  if (r.added.empty()) return std::vector<CodeSnippet>{};
  auto hits = backend.retrieval.search(query, r.added, kMaxHits, r.deleted);
  if (!hits) return fail(hits.error().wrap("searching uploaded code"));
  std::vector<CodeSnippet> snippets;
  snippets.reserve(hits->size());
  for (auto& h : *hits) {
    snippets.push_back(CodeSnippet{std::move(h.path), static_cast<int>(h.start_line),
                                   static_cast<int>(h.end_line), std::move(h.text), h.score});
  }
  return select_snippets(std::move(snippets));
}

void handle(Backend& backend, Form form, const httplib::Request& req, httplib::Response& res) {
  auto body = read_json_body(req, res, kMaxRequestBytes);
  if (!body) return;
  auto parsed = parse(form, *body, res);
  if (!parsed) return;

  auto snippets = relevant_code(backend, *parsed);
  if (!snippets) {
    logger()->error("{}: {}", req.path, snippets.error().message());
    send_json_error(res, 500, snippets.error().message());
    return;
  }

  std::string text;
  if (auto target = model_target(backend.model)) {
    logger()->info("{}: asking {} model {} with {} snippets", req.path,
                   provider_name(target->provider), target->model, snippets->size());
    auto reply = ask_model(*target, model_prompt(parsed->input, *snippets, parsed->instruction));
    if (!reply) {
      // A model failure is reported, not replaced by a local answer the
      // operator did not configure.
      logger()->error("{}: {}", req.path, reply.error().message());
      send_json_error(res, 502, "model request failed: " + reply.error().message());
      return;
    }
    text = reply_content(*reply);
  } else {
    text = local_rewrite(parsed->input, *snippets);
  }

  if (form == Form::Single) {
    send_json(res, 200, nlohmann::json{{"text", text}});
  } else {
    res.status = 200;
    res.set_content(stream_body(neutralize_answer_tags(text)), "text/event-stream; charset=utf-8");
  }
}

}  // namespace

void install_enhancer_routes(httplib::Server& server, Backend& backend) {
  server.Post("/prompt-enhancer", [&backend](const httplib::Request& req, httplib::Response& res) {
    handle(backend, Form::Single, req, res);
  });
  server.Post("/chat-stream", [&backend](const httplib::Request& req, httplib::Response& res) {
    handle(backend, Form::Stream, req, res);
  });
}

}  // namespace korvo::backend
