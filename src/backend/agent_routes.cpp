// The planning and question agents: POST /agents/plan drafts a todo list for
// a requirement, POST /agents/ask answers a question, both over the code the
// caller has uploaded. With model settings in the environment the model is
// asked with the retrieved code as context; otherwise the answer is made
// locally and deterministically from the retrieval (agent_answer.h).
//
// Implementation notes: the caller lists its project's blobs in blob_names,
// and only those are searched: the store holds many projects (and older
// versions of every edited file), and an answer must never cite code from
// another one. A request that lists no blobs is answered without stored code.
// The optional container_tag names a memory container; the agents accept it
// and do not use it.
#include <string>
#include <vector>

#include "backend/agent_answer.h"
#include "backend/agent_model.h"
#include "backend/routes.h"
#include "base/log.h"
#include "base/strings.h"

namespace korvo::backend {
namespace {

// Hits asked of the retrieval; the answer keeps the best few files of them.
constexpr size_t kMaxHits = 40;

std::shared_ptr<spdlog::logger> logger() { return korvo::log::logger("korvo_backend::agents"); }

enum class Agent { Plan, Ask };

Result<std::vector<CodeSnippet>> relevant_code(Backend& backend, std::string_view text,
                                               const std::vector<std::string>& names) {
  if (names.empty()) return std::vector<CodeSnippet>{};
  auto hits = backend.retrieval.search(text, names, kMaxHits);
  if (!hits) return fail(hits.error().wrap("searching uploaded code"));
  std::vector<CodeSnippet> snippets;
  snippets.reserve(hits->size());
  for (auto& h : *hits) {
    snippets.push_back(CodeSnippet{std::move(h.path), static_cast<int>(h.start_line),
                                   static_cast<int>(h.end_line), std::move(h.text), h.score});
  }
  return select_snippets(std::move(snippets));
}

void handle(Backend& backend, Agent agent, const httplib::Request& req, httplib::Response& res) {
  const char* field = agent == Agent::Plan ? "requirement" : "question";
  auto body = read_json_body(req, res);
  if (!body) return;
  if (!body->is_object()) {
    send_json_error(res, 400, "request body must be a JSON object");
    return;
  }
  auto text = body->find(field);
  if (text == body->end() || !text->is_string() ||
      strings::trim(text->get_ref<const std::string&>()).empty()) {
    send_json_error(res, 400, std::string(field) + " is required (a non-blank string)");
    return;
  }
  if (auto tag = body->find("container_tag"); tag != body->end() && !tag->is_string()) {
    send_json_error(res, 400, "container_tag must be a string");
    return;
  }
  auto names = read_blob_names(*body, res);
  if (!names) return;
  const std::string& input = text->get_ref<const std::string&>();

  auto snippets = relevant_code(backend, input, *names);
  if (!snippets) {
    logger()->error("{}: {}", req.path, snippets.error().message());
    send_json_error(res, 500, snippets.error().message());
    return;
  }

  auto target = model_target(backend.model);
  if (!target) {
    if (agent == Agent::Plan) {
      send_json(res, 200, local_plan(input, *snippets));
    } else {
      send_json(res, 200,
                nlohmann::json{{"answer", local_answer(input, *snippets)},
                               {"mode", "local"},
                               {"code_used", code_used_json(*snippets)}});
    }
    return;
  }

  std::string prompt =
      agent == Agent::Plan ? plan_prompt(input, *snippets) : ask_prompt(input, *snippets);
  logger()->info("{}: asking {} model {} with {} snippets", req.path,
                 provider_name(target->provider), target->model, snippets->size());
  auto reply = ask_model(*target, prompt);
  if (!reply) {
    // A model failure is reported, not replaced by a local answer the
    // caller did not ask for.
    logger()->error("{}: {}", req.path, reply.error().message());
    send_json_error(res, 502, "model request failed: " + reply.error().message());
    return;
  }
  if (agent == Agent::Plan) {
    send_json(res, 200, model_plan(input, target->model, *reply, *snippets));
  } else {
    send_json(res, 200,
              nlohmann::json{{"answer", model_answer(*reply, *snippets)},
                             {"mode", "model"},
                             {"model", target->model},
                             {"code_used", code_used_json(*snippets)}});
  }
}

}  // namespace

void install_agent_routes(httplib::Server& server, Backend& backend) {
  server.Post("/agents/plan", [&backend](const httplib::Request& req, httplib::Response& res) {
    handle(backend, Agent::Plan, req, res);
  });
  server.Post("/agents/ask", [&backend](const httplib::Request& req, httplib::Response& res) {
    handle(backend, Agent::Ask, req, res);
  });
}

}  // namespace korvo::backend
