// Task group and task endpoints. Not built yet: each answers 501.
#include "backend/routes.h"

namespace korvo::backend {

void install_task_routes(httplib::Server& server, Backend&) {
  install_not_implemented(server, "POST", "/v1/task-groups/list");
  install_not_implemented(server, "POST", "/v1/task-groups");
  install_not_implemented(server, "DELETE", R"(/v1/task-groups/([^/]+))");
  install_not_implemented(server, "POST", "/v1/tasks/list");
  install_not_implemented(server, "POST", "/v1/tasks");
  install_not_implemented(server, "PATCH", R"(/v1/tasks/([^/]+))");
  install_not_implemented(server, "DELETE", R"(/v1/tasks/([^/]+))");
}

}  // namespace korvo::backend
