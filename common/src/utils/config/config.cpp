/*
 * Builds the AppConfig from two layers: the configuration file of a working directory, then the
 * environment laid over it. The merged table is matched against kFields, where each entry names a
 * key, says whether it must be present, and holds the function that converts the value and stores
 * it in the config. Errors travel back as std::expected, and the first one ends the load, so a
 * caller gets either a whole config or one error. Both get_config overloads take the same path and
 * differ only in where the directory, environment and executable come from.
 */
#include "common/utils/config.hpp"

#include <array>
#include <bitset>
#include <functional>
#include <limits>

#include "platform/config/conversions.hpp"
#include "platform/config/file_layer.hpp"

namespace common::utils::config {

namespace pc = platform::config;

namespace {

using Read = std::expected<void, ConfigError>;
using Reader = Read (*)(const pc::Value&, AppConfig&);

// A reader is a plain function pointer without a key parameter, so the lambdas in kFields capture
// nothing and repeat their own key for the error texts. The key given there should equal the one
// in the entry.
struct Field {
    std::string_view key;
    bool required;
    Reader read;
};

// The member pointer is a template argument, so one body serves every text field. The member is
// assigned only after the conversion has succeeded.
template <auto Member>
Read read_text(const pc::Value& value, AppConfig& config, std::string_view key) {
    auto text = pc::to_text(value, key);
    if (!text) return std::unexpected(text.error());
    config.*Member = std::move(*text);
    return {};
}

// Null is absent; anything else is read as the inner type.
template <class Convert>
auto read_optional(const pc::Value& value, std::string_view key, Convert convert)
    -> std::expected<std::optional<typename std::invoke_result_t<Convert, const pc::Value&, std::string_view>::value_type>,
                     ConfigError> {
    if (value.is<pc::Null>()) return std::nullopt;
    auto inner = convert(value, key);
    if (!inner) return std::unexpected(inner.error());
    return std::move(*inner);
}

// Convert is a template argument too, which keeps the calling lambda free of captures. A null
// value stores an empty optional, replacing whatever default the member had.
template <auto Member, auto Convert>
Read read_optional_into(const pc::Value& value, AppConfig& config, std::string_view key) {
    auto result = read_optional(value, key, Convert);
    if (!result) return std::unexpected(result.error());
    config.*Member = std::move(*result);
    return {};
}

Read read_port(const pc::Value& value, AppConfig& config) {
    auto number = pc::to_unsigned(value, "http_port");
    if (!number) return std::unexpected(number.error());
    // The check comes before the narrowing cast, which would otherwise wrap: 70000 would become
    // port 4464. 65535 is the highest number accepted, and 0 passes as well.
    if (*number > std::numeric_limits<std::uint16_t>::max()) {
        // The range is checked on the number already read, which has no origin of its own.
        return std::unexpected(pc::invalid_type(pc::Value{*number, {}}, "an unsigned 16 bit integer", "http_port"));
    }
    config.http_port = static_cast<std::uint16_t>(*number);
    return {};
}

template <class Enum, std::size_t N>
std::expected<Enum, ConfigError> read_enum(const pc::Value& value, std::string_view key, std::string_view type_name,
                                           const std::array<std::pair<std::string_view, Enum>, N>& variants) {
    auto name = pc::to_variant_name(value, key, type_name);
    if (!name) return std::unexpected(name.error());
    for (const auto& [text, variant] : variants) {
        if (*name == text) return variant;  // letter case matters
    }
    // No variant matched, so the error carries the name as it was written, along with the key.
    return std::unexpected(pc::unknown_variant(type_name, *name, key));
}

// These are the spellings read from configuration, not the enumerator names printed by
// debug_string: "llm-first" is accepted, while "LlmFirst" is an unknown variant.
constexpr std::array<std::pair<std::string_view, StorageKind>, 1> kStorageKinds = {{{"local", StorageKind::Local}}};
constexpr std::array<std::pair<std::string_view, PdfIngestMode>, 2> kPdfIngestModes = {
    {{"classic", PdfIngestMode::Classic}, {"llm-first", PdfIngestMode::LlmFirst}}};

// In AppConfig's field order, which is also the order missing keys are reported in.
const std::array<Field, 16> kFields = {{
    {"openai_api_key", true, [](auto& v, auto& c) { return read_text<&AppConfig::openai_api_key>(v, c, "openai_api_key"); }},
    {"surrealdb_address", true, [](auto& v, auto& c) { return read_text<&AppConfig::surrealdb_address>(v, c, "surrealdb_address"); }},
    {"surrealdb_username", true, [](auto& v, auto& c) { return read_text<&AppConfig::surrealdb_username>(v, c, "surrealdb_username"); }},
    {"surrealdb_password", true, [](auto& v, auto& c) { return read_text<&AppConfig::surrealdb_password>(v, c, "surrealdb_password"); }},
    {"surrealdb_namespace", true, [](auto& v, auto& c) { return read_text<&AppConfig::surrealdb_namespace>(v, c, "surrealdb_namespace"); }},
    {"surrealdb_database", true, [](auto& v, auto& c) { return read_text<&AppConfig::surrealdb_database>(v, c, "surrealdb_database"); }},
    {"data_dir", false, [](auto& v, auto& c) { return read_text<&AppConfig::data_dir>(v, c, "data_dir"); }},
    {"http_port", true, read_port},
    {"openai_base_url", false, [](auto& v, auto& c) { return read_text<&AppConfig::openai_base_url>(v, c, "openai_base_url"); }},
    {"storage", false,
     [](const pc::Value& v, AppConfig& c) -> Read {
         auto kind = read_enum(v, "storage", "StorageKind", kStorageKinds);
         if (!kind) return std::unexpected(kind.error());
         c.storage = *kind;
         return {};
     }},
    {"pdf_ingest_mode", false,
     [](const pc::Value& v, AppConfig& c) -> Read {
         auto mode = read_enum(v, "pdf_ingest_mode", "PdfIngestMode", kPdfIngestModes);
         if (!mode) return std::unexpected(mode.error());
         c.pdf_ingest_mode = *mode;
         return {};
     }},
    {"reranking_enabled", false,
     [](const pc::Value& v, AppConfig& c) -> Read {
         auto enabled = pc::to_bool(v, "reranking_enabled");
         if (!enabled) return std::unexpected(enabled.error());
         c.reranking_enabled = *enabled;
         return {};
     }},
    {"reranking_pool_size", false,
     [](auto& v, auto& c) { return read_optional_into<&AppConfig::reranking_pool_size, pc::to_unsigned>(v, c, "reranking_pool_size"); }},
    {"fastembed_cache_dir", false,
     [](auto& v, auto& c) { return read_optional_into<&AppConfig::fastembed_cache_dir, pc::to_text>(v, c, "fastembed_cache_dir"); }},
    {"fastembed_show_download_progress", false,
     [](auto& v, auto& c) {
         return read_optional_into<&AppConfig::fastembed_show_download_progress, pc::to_bool>(v, c, "fastembed_show_download_progress");
     }},
    {"fastembed_max_length", false,
     [](auto& v, auto& c) { return read_optional_into<&AppConfig::fastembed_max_length, pc::to_unsigned>(v, c, "fastembed_max_length"); }},
}};

// Lists the keys of kFields for the environment reader, so a field added to the table is looked up
// there without a second list to maintain.
std::array<std::string_view, kFields.size()> field_keys() {
    std::array<std::string_view, kFields.size()> keys{};
    for (std::size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].key;
    return keys;
}

// Entries whose key matches no field are passed over without an error. A field that is not
// required and has no entry keeps the value AppConfig starts with.
std::expected<AppConfig, ConfigError> read_record(const pc::Table& table) {
    AppConfig config;
    std::bitset<kFields.size()> seen;
    for (const auto& entry : table) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (kFields[i].key != entry.key) continue;  // byte for byte: a file key HTTP_PORT is not a field
            if (auto read = kFields[i].read(entry.value, config); !read) return std::unexpected(read.error());
            // Marked only after a successful read. A null for an optional field also counts as
            // seen, since its reader accepts it.
            seen.set(i);
        }
    }
    // Runs after all entries have been read, so a bad value is reported ahead of a missing key:
    // with http_port at 70000 and no openai_api_key, the error is about the port.
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i].required && !seen.test(i)) return std::unexpected(pc::missing_field(kFields[i].key));
    }
    return config;
}

std::expected<AppConfig, ConfigError> read_layers(const std::filesystem::path& working_dir,
                                                  const pc::Environment& environment) {
    auto table = pc::read_file_layer(working_dir);
    if (!table) return std::unexpected(table.error());
    // Built on the first call and kept, as kFields does not change.
    static const auto keys = field_keys();
    auto from_environment = pc::read_environment(environment, keys);
    if (!from_environment) return std::unexpected(from_environment.error());
    // Set after the file's entries are in the table, so for a key given in both places the
    // environment's value is the one read.
    for (auto& entry : *from_environment) pc::set(*table, std::move(entry.key), std::move(entry.value));
    return read_record(*table);
}

}  // namespace

// A relative path, so the directory it means depends on where the process was started.
std::string default_data_dir() { return "./data"; }
std::string default_base_url() { return "https://api.openai.com/v1"; }

std::expected<AppConfig, ConfigError> get_config() {
    // Called before the environment is read, and its effect does not depend on whether the
    // configuration then loads.
    ensure_ort_path();
    return read_layers(".", pc::process_environment());
}

// The same load with every source handed in, so the result need not depend on the process's own
// environment or current directory.
std::expected<AppConfig, ConfigError> get_config(ConfigSources sources) {
    ensure_ort_path(sources.environment, sources.executable);
    return read_layers(sources.working_dir, sources.environment);
}

}  // namespace common::utils::config
