/*
 * Settles the reranking engines' pool size, cache directory, download progress flag and maximum
 * length from the application configuration, environment variables and defaults. For the last
 * three, a configured value wins, then environment variables, then the default; the pool size
 * comes from the configuration or the processor count alone. Resolving also creates the cache
 * directory, and it fails if that is impossible or the pool size is zero.
 */
#include "composite_retrieval/reranking/engine_options.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace composite_retrieval::reranking {
namespace {

namespace fs = std::filesystem;
using common::AppError;

constexpr std::string_view kTarget = "composite_retrieval::reranking";
constexpr std::size_t kDefaultPoolSize = 2;

// A variable that is set, valid UTF-8 and, when `non_empty`, not empty.
std::optional<std::string> variable(const char* name, bool non_empty = false) {
    // The value is copied into a string before returning, so callers do not hold a pointer into
    // the environment.
    const char* value = std::getenv(name);
    if (!value || !platform::text::utf8::is_valid(value)) return std::nullopt;
    if (non_empty && *value == '\0') return std::nullopt;
    return std::string(value);
}

// Trims whole code points, so multi-byte blanks such as the no-break space go too. Text made only
// of blanks gives an empty view. The result points into `text`, which must outlive it.
std::string_view trim_unicode_space(std::string_view text) {
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(text.data(), next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // Stopping at `begin` keeps the backward scan out of the part already trimmed.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(text.data(), 0, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Digits only, an optional leading "+", no blanks, no overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars accepts no plus sign, so one is removed above; this check then refuses a second
    // sign, as in "++5" or "+-5".
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Stopping before the end means trailing characters, so "512k" is refused and not read as 512.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::size_t pool_size(const common::utils::config::AppConfig& config) {
    const unsigned processors = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown. The default is then 2, and a
    // configured size is not capped. A configured 0 passes through here and is refused by
    // resolve_engine_options.
    if (!config.reranking_pool_size) return processors == 1 ? 1 : kDefaultPoolSize;
    auto wanted = static_cast<std::size_t>(*config.reranking_pool_size);
    // Each engine holds the whole model and runs on the processors; more engines than processors
    // only cost memory.
    if (processors > 0 && wanted > processors) {
        platform::log::warn(kTarget, "RERANKING_POOL_SIZE " + std::to_string(wanted) + " is more than the " +
                                         std::to_string(processors) + " processors; using " +
                                         std::to_string(processors));
        return processors;
    }
    return wanted;
}

// An empty directory setting counts as unset, so the engines never write into the working folder
// by mistake.
fs::path cache_dir(const common::utils::config::AppConfig& config) {
    if (config.fastembed_cache_dir && !config.fastembed_cache_dir->empty()) return *config.fastembed_cache_dir;
    if (auto dir = variable("RERANKING_CACHE_DIR", true)) return *dir;
    if (auto dir = variable("FASTEMBED_CACHE_DIR", true)) return *dir;
    return fs::path(config.data_dir) / "fastembed" / "reranker";
}

bool show_download_progress(const common::utils::config::AppConfig& config) {
    // The first source that is set decides, even when its word is not recognised:
    // RERANKING_SHOW_DOWNLOAD_PROGRESS=maybe reads as false, and the FASTEMBED variable is not
    // consulted.
    if (config.fastembed_show_download_progress) return *config.fastembed_show_download_progress;
    if (auto flag = env_bool("RERANKING_SHOW_DOWNLOAD_PROGRESS")) return *flag;
    if (auto flag = env_bool("FASTEMBED_SHOW_DOWNLOAD_PROGRESS")) return *flag;
    return true;
}

// The length and the name of the setting that gave it.
std::pair<std::uint64_t, std::string> max_length(const common::utils::config::AppConfig& config) {
    if (config.fastembed_max_length) return {*config.fastembed_max_length, "FASTEMBED_MAX_LENGTH"};
    // Text that is not a plain number is passed over without an error and the default applies. The
    // default is reported under FASTEMBED_MAX_LENGTH, the name a later length error will show.
    if (auto text = variable("RERANKING_MAX_LENGTH"))
        if (auto n = unsigned_decimal(*text)) return {*n, "RERANKING_MAX_LENGTH"};
    return {kDefaultMaxLength, "FASTEMBED_MAX_LENGTH"};
}

}  // namespace

// Empty only when the variable is unset or not valid UTF-8; any other word than the four below is
// false. Blanks around the word and ASCII case do not matter, so " Yes " is true.
std::optional<bool> env_bool(const char* name) {
    auto value = variable(name);
    if (!value) return std::nullopt;
    std::string word(trim_unicode_space(*value));
    for (auto& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word == "1" || word == "true" || word == "yes" || word == "on";
}

common::Result<EngineOptions> resolve_engine_options(const common::utils::config::AppConfig& config) {
    EngineOptions options;
    options.pool_size = pool_size(config);
    options.cache_dir = cache_dir(config);
    std::error_code ec;
    // A directory that already exists is not an error, so repeated starts pass here. The
    // error_code overload reports failure as a value instead of throwing.
    fs::create_directories(options.cache_dir, ec);
    if (ec) return std::unexpected(AppError(ec));
    options.show_download_progress = show_download_progress(config);
    auto [length, setting] = max_length(config);
    if (options.pool_size == 0) return std::unexpected(AppError::validation("RERANKING_POOL_SIZE must be greater than zero"));
    // Where size_t is narrower than 64 bits, a larger length is capped instead of wrapping round
    // to a small one.
    options.max_length = static_cast<std::size_t>(std::min<std::uint64_t>(length, SIZE_MAX));
    options.max_length_setting = std::move(setting);
    return options;
}

}  // namespace composite_retrieval::reranking
