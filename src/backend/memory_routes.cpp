// Memory and Taste endpoints. Not built yet: each answers 501.
#include "backend/routes.h"

namespace korvo::backend {

void install_memory_routes(httplib::Server& server, Backend&) {
  install_not_implemented(server, "POST", "/v3/documents");
  install_not_implemented(server, "POST", "/v3/documents/list");
  install_not_implemented(server, "DELETE", "/v4/memories");
  install_not_implemented(server, "POST", "/v4/profile");
  install_not_implemented(server, "POST", "/v4/search");
  install_not_implemented(server, "POST", "/v4/events");
  install_not_implemented(server, "POST", "/v4/learning/batch");
  install_not_implemented(server, "GET", "/v4/taste/profile");
}

}  // namespace korvo::backend
