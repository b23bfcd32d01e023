// SHA-256 (OpenSSL EVP) with lower-case hexadecimal output. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace korvo {

// Incremental hasher; feed parts with update(), then hex_digest() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // 64 lower-case hex characters

 private:
  void* ctx_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace korvo
