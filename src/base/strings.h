// Small string helpers shared by every folder. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::strings {

// Blanks are space, tab, CR, LF, FF and VT (ASCII white space).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string to_lower(std::string_view s);              // ASCII only
bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::vector<std::string_view> split(std::string_view s, char sep);

// The value of an environment variable, or nullopt when unset.
std::optional<std::string> get_env(const char* name);

}  // namespace korvo::strings
