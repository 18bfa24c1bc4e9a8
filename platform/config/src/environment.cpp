/*
 * Takes a copy of the process environment and picks out of such a copy the variables that match
 * known keys. The two steps are separate, so the second works on any list it is given and reads no
 * global state.
 */
#include "platform/config/environment.hpp"

#include <algorithm>

#include "platform/config/text.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

// POSIX leaves this declaration to the program. The array ends with a null pointer, and the
// variable itself can be null once the environment has been cleared.
extern char** environ;

namespace platform::config {

Environment process_environment() {
    Environment out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        // The first '=' ends the name, so "A=b=c" gives the name "A" and the value "b=c".
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        out.push_back({std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
    }
    return out;
}

std::expected<Table, ConfigError> read_environment(const Environment& environment,
                                                   std::span<const std::string_view> keys) {
    Table table;
    for (const auto& variable : environment) {
        // Must come before the lower-casing, which requires valid UTF-8.
        if (!platform::text::utf8::is_valid(variable.name)) continue;
        auto key = unicode_lowercase(variable.name);
        // The name is lower-cased but the keys are not, so a key containing capitals would never
        // match. Names differing just in case, such as PORT and port, share one key, and the later
        // one in the list wins.
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        if (!platform::text::utf8::is_valid(variable.value)) {
            // The value may be a key or a password: it is not shown.
            return std::unexpected(ConfigError("env variable " + platform::text::debug_quote(key) + " contains non-Unicode data"));
        }
        set(table, key, Value{variable.value, std::string(kEnvironmentOrigin)});
    }
    return table;
}

}  // namespace platform::config
