// The built-in tables of file discovery: whole file names and extensions that
// mark a text file, and the exclusion patterns, in their fixed order.
#pragma once

#include <string>
#include <vector>

namespace korvo::config {

const std::vector<std::string>& builtin_text_filenames();    // 53 names, case-sensitive
const std::vector<std::string>& builtin_text_extensions();   // 110, each with its leading "."
const std::vector<std::string>& builtin_exclude_patterns();  // 104, in order

}  // namespace korvo::config
