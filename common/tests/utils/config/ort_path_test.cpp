/*
 * Checks how ensure_ort_path chooses a value for ORT_DYLIB_PATH, first on an Environment passed in
 * with an executable path, then on the environment of the process itself. Each table row builds a
 * small directory tree, runs the call on a copy of its environment and reads the variable back.
 * The rows share one directory below the working directory, so it is wiped before each row and
 * again after the last.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/utils/config.hpp"

namespace common::utils::config {
namespace {

namespace fs = std::filesystem;
using platform::config::Environment;

// Keeps an absent variable (nullopt) apart from one set to the empty string; the table needs both
// outcomes.
std::optional<std::string> ort_value(const Environment& env) {
    for (const auto& v : env) {
        if (v.name == "ORT_DYLIB_PATH") return v.value;
    }
    return std::nullopt;
}

TEST(EnsureOrtPath, picks_the_first_existing_library_or_leaves_the_variable_alone) {
    const fs::path root = fs::current_path() / "ort_path_tmp";
    // No file is ever created at this path: the rows that find a library do so from the path
    // alone.
    const fs::path exe = root / "main";
    struct Case {
        const char* name;
        std::vector<const char*> files;  // below root
        Environment environment;
        std::optional<fs::path> executable;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"already set to a missing path", {"onnxruntime.dll"}, {{"ORT_DYLIB_PATH", "/nowhere.so"}}, exe, "/nowhere.so"},
        {"already set to empty", {"onnxruntime.dll"}, {{"ORT_DYLIB_PATH", ""}}, exe, ""},
        {"beside the executable before lib", {"onnxruntime.dll", "lib/onnxruntime.dll"}, {}, exe,
         (root / "onnxruntime.dll").string()},
        {"lib/onnxruntime.dll before lib/libonnxruntime.so", {"lib/onnxruntime.dll", "lib/libonnxruntime.so"}, {}, exe,
         (root / "lib" / "onnxruntime.dll").string()},
        {"only lib/libonnxruntime.so", {"lib/libonnxruntime.so"}, {}, exe, (root / "lib" / "libonnxruntime.so").string()},
        {"none present", {}, {}, exe, std::nullopt},
        {"executable unknown", {"onnxruntime.dll"}, {}, std::nullopt, std::nullopt},
        {"a lower-case name is another variable", {"onnxruntime.dll"}, {{"ort_dylib_path", "x"}}, exe,
         (root / "onnxruntime.dll").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root / "lib");
        // Opening the stream is what creates the file; lib must exist by now for the nested names.
        for (const char* file : c.files) std::ofstream(root / file) << "";
        Environment env = c.environment;
        ensure_ort_path(env, c.executable);
        EXPECT_EQ(ort_value(env), c.expected);
    }
    fs::remove_all(root);
}

TEST(EnsureOrtPath, process_form_never_replaces_a_set_variable) {
    ::setenv("ORT_DYLIB_PATH", "/set/by/deployment.so", 1);
    ensure_ort_path();
    // EXPECT rather than ASSERT, so that a mismatch still reaches the unset below and the variable
    // does not leak into later tests.
    EXPECT_STREQ(std::getenv("ORT_DYLIB_PATH"), "/set/by/deployment.so");
    ::unsetenv("ORT_DYLIB_PATH");
}

}  // namespace
}  // namespace common::utils::config
