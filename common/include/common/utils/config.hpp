#pragma once
// The deployment settings, read once at start-up from an optional config file and the
// environment (the environment wins). Immutable afterwards; every holder keeps its own copy.

#include <cstdint>
#include <optional>
#include <string>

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
};

}  // namespace common::utils::config
