/*
 * Opens a cross-encoder for a hub model: its files are fetched into the cache first, then the
 * runtime library named by the environment is loaded, and the first step that fails ends the call
 * with its error.
 */
#include "platform/ort/reranker.hpp"

#include <cstdlib>

namespace platform::ort {

std::string hub_endpoint_from_environment() {
    const char* value = std::getenv(kHubEndpointVariable);
    return value && *value ? value : kDefaultHubEndpoint;
}

// The order matters: open_reranker takes files[0] as the model and files[1] as the tokenizer.
ModelSource reranker_files(const std::string& model) { return {model, "main", {"onnx/model.onnx", "tokenizer.json"}}; }

Result<CrossEncoder> open_reranker(const RerankerSettings& settings) {
    const auto source = reranker_files(settings.model);
    FetchSettings fetch{settings.hub_endpoint, settings.cache_dir, settings.show_download_progress, nullptr};
    auto folder = fetch_model_files(source, fetch);
    if (!folder) return std::unexpected(folder.error());
    auto runtime = Runtime::from_environment();
    if (!runtime) return std::unexpected(runtime.error());
    CrossEncoderOptions options;
    options.max_length = settings.max_length;
    return CrossEncoder::open(std::move(*runtime), *folder / source.files[0], *folder / source.files[1], options);
}

}  // namespace platform::ort
