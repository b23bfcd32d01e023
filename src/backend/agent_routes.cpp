// Planning and question agents. Not built yet: each answers 501.
#include "backend/routes.h"

namespace korvo::backend {

void install_agent_routes(httplib::Server& server, Backend&) {
  install_not_implemented(server, "POST", "/agents/plan");
  install_not_implemented(server, "POST", "/agents/ask");
}

}  // namespace korvo::backend
