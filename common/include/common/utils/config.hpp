#pragma once
// The deployment settings, read once at start-up from an optional config file and the
// environment (the environment wins). Immutable afterwards; every holder keeps its own copy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/config/environment.hpp"
#include "platform/config/error.hpp"

namespace common::utils::config {

enum class StorageKind { Local };
enum class PdfIngestMode { Classic, LlmFirst };

std::string default_data_dir();
std::string default_base_url();

struct AppConfig {
    std::string openai_api_key;
    std::string surrealdb_address;
    std::string surrealdb_username;
    std::string surrealdb_password;
    std::string surrealdb_namespace;
    std::string surrealdb_database;
    std::string data_dir = default_data_dir();
    std::uint16_t http_port = 0;
    std::string openai_base_url = default_base_url();
    StorageKind storage = StorageKind::Local;
    PdfIngestMode pdf_ingest_mode = PdfIngestMode::LlmFirst;
    bool reranking_enabled = false;
    std::optional<std::uint64_t> reranking_pool_size;
    std::optional<std::string> fastembed_cache_dir;
    std::optional<bool> fastembed_show_download_progress;
    std::optional<std::uint64_t> fastembed_max_length;

    bool operator==(const AppConfig&) const = default;
};

// display() and debug() give the same text, one of the configuration messages.
using ConfigError = platform::config::ConfigError;

// What get_config reads, made explicit so it can run without touching the process.
struct ConfigSources {
    std::filesystem::path working_dir;
    platform::config::Environment environment;
    std::optional<std::filesystem::path> executable;  // the running program, when known
};

// Reads the process: ensure_ort_path(), the config file in the working directory, then the
// environment. The first failure wins; no partial record is returned.
std::expected<AppConfig, ConfigError> get_config();
// The same steps over explicit sources; ensure_ort_path's variable lands in sources.environment.
std::expected<AppConfig, ConfigError> get_config(ConfigSources sources);

// Sets ORT_DYLIB_PATH, when it is not set at all, to the first existing of onnxruntime.dll,
// lib/onnxruntime.dll and lib/libonnxruntime.so beside the executable. Never fails.
void ensure_ort_path();
void ensure_ort_path(platform::config::Environment& environment,
                     const std::optional<std::filesystem::path>& executable);

// "AppConfig { openai_api_key: [redacted], surrealdb_address: \"...\", ... }": the key and the
// database password are never shown.
std::string debug_string(const AppConfig& config);

}  // namespace common::utils::config
