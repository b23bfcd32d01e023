// How one batch upload ended, as the adaptive upload strategy sees it.
#pragma once

#include <string_view>

namespace korvo {

enum class UploadOutcome { Success, Timeout, NetworkError, RateLimited, ServerError, ClientError };

inline std::string_view to_string(UploadOutcome o) {
  switch (o) {
    case UploadOutcome::Success:
      return "Success";
    case UploadOutcome::Timeout:
      return "Timeout";
    case UploadOutcome::NetworkError:
      return "NetworkError";
    case UploadOutcome::RateLimited:
      return "RateLimited";
    case UploadOutcome::ServerError:
      return "ServerError";
    case UploadOutcome::ClientError:
      return "ClientError";
  }
  return "?";
}

}  // namespace korvo
