#pragma once
// The files of a model, fetched from a model hub into a cache directory on first use and taken
// from there afterwards. A file is written to a temporary name beside its final one, checked
// (its announced size, and the hub's SHA-256 where it gives one) and only then renamed into
// place, so a file under its final name is always whole. Blocking: run it off the event loops.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ort/runtime.hpp"

namespace platform::ort {

struct ModelSource {
    std::string repository;  // "owner/name" on the hub
    std::string revision = "main";
    std::vector<std::string> files;  // paths inside the repository
};

struct FetchSettings {
    std::string hub_endpoint = "https://huggingface.co";
    std::filesystem::path cache_dir;
    bool show_progress = true;
    std::ostream* progress_stream = nullptr;  // standard error when null
};

// The folder of the model inside the cache directory.
std::filesystem::path model_directory(const ModelSource& source, const std::filesystem::path& cache_dir);

// Makes sure every file of the source is in the cache; gives the model's folder.
Result<std::filesystem::path> fetch_model_files(const ModelSource& source, const FetchSettings& settings);

}  // namespace platform::ort
