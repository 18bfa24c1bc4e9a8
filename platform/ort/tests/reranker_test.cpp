/*
 * Opens the whole reranker from its settings, with the runtime library named by an environment
 * variable and the files coming from a cache folder or a fake hub. Each test sets the variables it
 * depends on through a guard, so the outcome does not hang on the shell that runs it. The cases
 * cover a full cache, an empty one, no library, and the choice of hub endpoint.
 */
#include "platform/ort/reranker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/closed_port.hpp"
#include "testing/fake_model_hub.hpp"
#include "tiny_reranker.hpp"

namespace {

using namespace platform::ort;
namespace fs = std::filesystem;

// Sets a variable for one test and puts the old value back.
struct ScopedVariable {
    std::string name;
    // Empty when the variable was not set, so the destructor unsets it again instead of leaving an
    // empty value.
    std::optional<std::string> saved;
    ScopedVariable(std::string n, const char* value) : name(std::move(n)) {
        // Copied into a string, since the pointer from getenv may not outlive the setenv below.
        if (const char* old = std::getenv(name.c_str())) saved = old;
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~ScopedVariable() {
        if (saved)
            ::setenv(name.c_str(), saved->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

TEST(Reranker, a_filled_cache_opens_without_the_hub) {
    ScopedVariable library(kLibraryVariable, VELKA_ORT_LIBRARY);
    ::testing::ClosedPort closed;
    RerankerSettings settings;
    settings.cache_dir = tiny_reranker::directory() / "cache";
    // Nothing listens on this port, so a request to the hub would fail; opening succeeds from the
    // cache alone.
    settings.hub_endpoint = "http://127.0.0.1:" + std::to_string(closed.port());
    auto engine = open_reranker(settings);
    ASSERT_TRUE(engine) << engine.error().message;
    auto ranked = engine->rerank("hello", std::vector<std::string>{"cat", "world worlds"});
    ASSERT_TRUE(ranked);
    EXPECT_EQ((*ranked)[0].index, 1u);
}

TEST(Reranker, an_empty_cache_is_filled_from_the_hub_first) {
    ScopedVariable library(kLibraryVariable, VELKA_ORT_LIBRARY);
    ::testing::FakeModelHub hub;
    hub.serve(kRerankerModel, "onnx/model.onnx", ::testing::HubFile::checked(tiny_reranker::read(tiny_reranker::model_file())));
    hub.serve(kRerankerModel, "tokenizer.json", ::testing::HubFile::checked(tiny_reranker::read(tiny_reranker::tokenizer_file())));
    auto cache = fs::temp_directory_path() / ("velka-reranker-" + std::to_string(::getpid()));
    fs::remove_all(cache);
    RerankerSettings settings{kRerankerModel, cache, false, 512, hub.endpoint()};
    auto engine = open_reranker(settings);
    // Cleared before the assertion, so a failed open leaves no folder.
    fs::remove_all(cache);
    ASSERT_TRUE(engine) << engine.error().message;
    // Each file over the hub's redirect to its CDN.
    EXPECT_EQ(hub.requests().size(), 4u);
}

TEST(Reranker, no_runtime_library_is_an_error) {
    ScopedVariable library(kLibraryVariable, nullptr);
    RerankerSettings settings;
    // The cache is filled, which leaves the unset library variable as the cause of the error.
    settings.cache_dir = tiny_reranker::directory() / "cache";
    auto engine = open_reranker(settings);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message, "ORT_DYLIB_PATH is not set: no ONNX Runtime library found");
}

TEST(Reranker, the_hub_endpoint_comes_from_the_environment_when_set) {
    {
        ScopedVariable endpoint(kHubEndpointVariable, "http://mirror.example");
        EXPECT_EQ(hub_endpoint_from_environment(), "http://mirror.example");
    }
    {
        // A variable set to nothing counts as unset and gives the default.
        ScopedVariable endpoint(kHubEndpointVariable, "");
        EXPECT_EQ(hub_endpoint_from_environment(), "https://huggingface.co");
    }
}

}  // namespace
