#pragma once

#include <string>

namespace corvane::cli {

/// The component library corvane loads when none is named: the absolute path of `name` in the
/// installed layout beside this program (bin/../LIBDIR) or in the build tree it was built in,
/// whichever holds it; `name` unchanged when neither does (dlopen then searches the library
/// path).
std::string default_component_library(const std::string& name);

}  // namespace corvane::cli
