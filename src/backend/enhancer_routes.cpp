// Prompt enhancement endpoints. Not built yet: each answers 501.
#include "backend/routes.h"

namespace korvo::backend {

void install_enhancer_routes(httplib::Server& server, Backend&) {
  install_not_implemented(server, "POST", "/prompt-enhancer");
  install_not_implemented(server, "POST", "/chat-stream");
}

}  // namespace korvo::backend
