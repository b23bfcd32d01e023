#include "auth/bearer_token.h"

#include <openssl/crypto.h>

namespace auth {

// Checks the Authorization header against the configured secret without
// leaking, through timing, how much of it matched.
bool verify_bearer(std::string_view authorization, std::string_view secret) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  std::string_view presented = authorization.substr(kScheme.size());
  if (presented.size() != secret.size()) return false;
  return CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

}  // namespace auth
