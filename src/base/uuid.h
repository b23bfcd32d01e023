// Random version-4 UUIDs in hyphenated lower-case form (36 characters).
// Thread-safe.
#pragma once

#include <string>

namespace korvo {

std::string new_uuid_v4();

}  // namespace korvo
