/*
 * Points ORT_DYLIB_PATH at an ONNX Runtime library shipped beside the executable, unless the
 * variable is already present. One overload works on an environment list handed in, the other on
 * the process's own environment. Both share one search, and when it finds nothing the variable
 * stays unset.
 */
#include <cstdlib>
#include <system_error>

#include "common/utils/config.hpp"

namespace common::utils::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOrtVariable = "ORT_DYLIB_PATH";

std::optional<fs::path> find_ort_library(const fs::path& executable) {
    const fs::path dir = executable.parent_path();
    for (const fs::path& candidate : {dir / "onnxruntime.dll", dir / "lib" / "onnxruntime.dll",
                                      dir / "lib" / "libonnxruntime.so"}) {
        // The error_code overload turns an unreadable directory into "not there" instead of an
        // exception, so the next candidate is still tried.
        std::error_code ignored;
        if (fs::exists(candidate, ignored)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

void ensure_ort_path(platform::config::Environment& environment, const std::optional<fs::path>& executable) {
    for (const auto& variable : environment) {
        if (variable.name == kOrtVariable) return;  // any value, even an empty one, is the deployment's choice
    }
    if (!executable) return;
    if (auto found = find_ort_library(*executable)) environment.push_back({kOrtVariable, found->string()});
}

void ensure_ort_path() {
    if (std::getenv(kOrtVariable) != nullptr) return;
    std::error_code error;
    auto executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return;
    if (auto found = find_ort_library(executable)) ::setenv(kOrtVariable, found->c_str(), 0);
}

}  // namespace common::utils::config
