#include "library_path.h"

#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvane::cli {

namespace {

/// The folder that holds this program's file, symbolic links resolved; empty when
/// /proc/self/exe cannot be read.
std::filesystem::path program_folder() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : program.parent_path();
}

}  // namespace

std::string default_component_library(const std::string& name) {
    const std::filesystem::path folder = program_folder();
    if (folder.empty()) {
        return name;
    }
    // A bare name would be looked up through the run path of whichever object calls dlopen.
    // When a preloaded library wraps dlopen (sanitizer runtimes, tracing tools), that caller is
    // the wrapper, which has no run path, and the component is not found; an absolute path
    // needs no search.
    const std::string_view relative_folders[] = {
        CORVANE_INSTALLED_COMPONENT_FOLDER,  // relative to bin/ once installed
        CORVANE_BUILD_COMPONENT_FOLDER,      // relative to this program's folder in the build
    };
    for (const std::string_view relative : relative_folders) {
        std::error_code error;
        const auto candidate = (folder / relative / name).lexically_normal();
        if (std::filesystem::is_regular_file(candidate, error)) {
            return candidate.string();
        }
    }
    return name;
}

}  // namespace corvane::cli
