// The release both programs report with --version. The text is set by the
// project's version in CMakeLists.txt (version.cpp is generated into the
// build directory). Thread-safe.
#pragma once

namespace korvo {

// The release number, such as "0.3.0".
const char* version();

}  // namespace korvo
