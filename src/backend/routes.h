// Route installers of korvo-backend, one per service. Each runs once at
// start-up on the main thread, creates its own tables (CREATE TABLE IF NOT
// EXISTS through backend.db.write) and registers its handlers.
#pragma once

#include <httplib.h>

#include "backend/backend.h"

namespace korvo::backend {

// POST /batch-upload, POST /agents/codebase-retrieval.
void install_core_routes(httplib::Server& server, Backend& backend);
// /v3/documents, /v3/documents/list, /v4/memories, /v4/profile, /v4/search,
// /v4/events, /v4/learning/batch, /v4/taste/profile.
void install_memory_routes(httplib::Server& server, Backend& backend);
// /v1/task-groups/list, /v1/task-groups, /v1/task-groups/{id}, /v1/tasks/list,
// /v1/tasks, /v1/tasks/{id}.
void install_task_routes(httplib::Server& server, Backend& backend);
// POST /agents/plan, POST /agents/ask.
void install_agent_routes(httplib::Server& server, Backend& backend);
// POST /prompt-enhancer, POST /chat-stream.
void install_enhancer_routes(httplib::Server& server, Backend& backend);

// Registers a handler that answers 501 with a JSON error naming the endpoint,
// for endpoints not built yet.
void install_not_implemented(httplib::Server& server, const char* method, const char* pattern);

}  // namespace korvo::backend
