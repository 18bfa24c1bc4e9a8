/*
 * Renders a loaded configuration as one line of text for debugging, in the form AppConfig { name:
 * value, ... }. The small helpers turn enums and optionals into words, and debug_string puts them
 * together in a fixed order.
 */
#include <fmt/format.h>

#include "common/utils/config.hpp"
#include "platform/text/unicode.hpp"

namespace common::utils::config {

namespace {

using platform::text::debug_quote;

std::string storage_name(StorageKind kind) {
    switch (kind) {
        case StorageKind::Local: return "Local";
    }
    // Reached only when the value matches no enumerator, such as a number cast to the enum, so the
    // function still returns a string.
    return "?";
}

std::string pdf_mode_name(PdfIngestMode mode) {
    switch (mode) {
        case PdfIngestMode::Classic: return "Classic";
        case PdfIngestMode::LlmFirst: return "LlmFirst";
    }
    return "?";
}

// The caller supplies how the inner value is shown, so an optional of 20 gives Some(20) and an
// empty one gives None.
template <class T, class Show>
std::string optional_text(const std::optional<T>& value, Show show) {
    return value ? "Some(" + show(*value) + ")" : "None";
}

}  // namespace

std::string debug_string(const AppConfig& c) {
    auto number = [](std::uint64_t n) { return std::to_string(n); };
    auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
    auto text = [](const std::string& s) { return debug_quote(s); };
    // The two secrets are fixed words in the format string and their fields are not passed as
    // arguments. The arguments follow the order of the placeholders, so a new field needs its
    // place in both.
    return fmt::format(
        "AppConfig {{ openai_api_key: [redacted], surrealdb_address: {}, surrealdb_username: {}, "
        "surrealdb_password: [redacted], surrealdb_namespace: {}, surrealdb_database: {}, data_dir: {}, "
        "http_port: {}, openai_base_url: {}, storage: {}, pdf_ingest_mode: {}, reranking_enabled: {}, "
        "reranking_pool_size: {}, fastembed_cache_dir: {}, fastembed_show_download_progress: {}, "
        "fastembed_max_length: {} }}",
        text(c.surrealdb_address), text(c.surrealdb_username), text(c.surrealdb_namespace),
        text(c.surrealdb_database), text(c.data_dir), c.http_port, text(c.openai_base_url), storage_name(c.storage),
        pdf_mode_name(c.pdf_ingest_mode), boolean(c.reranking_enabled), optional_text(c.reranking_pool_size, number),
        optional_text(c.fastembed_cache_dir, text), optional_text(c.fastembed_show_download_progress, boolean),
        optional_text(c.fastembed_max_length, number));
}

}  // namespace common::utils::config
