/*
 * Turns directive text into a filter and answers whether an event passes. Parsing splits at
 * commas, trims each entry and either keeps it as a directive or adds a note, so one bad entry
 * doesn't cost the others. The check first compares the level with the highest one in the list,
 * then searches for the directive that decides. Nothing changes a filter's list after
 * construction.
 */
#include "platform/log/filter.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace platform::log {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Returns a view into the given text, so that text must outlive the result.
std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

std::optional<LevelFilter> parse_level(std::string_view text) {
    struct Name {
        std::string_view name;
        LevelFilter level;
    };
    static constexpr std::array<Name, 6> kNames{{{"trace", LevelFilter::Trace},
                                                 {"debug", LevelFilter::Debug},
                                                 {"info", LevelFilter::Info},
                                                 {"warn", LevelFilter::Warn},
                                                 {"error", LevelFilter::Error},
                                                 {"off", LevelFilter::Off}}};
    for (const auto& [name, level] : kNames) {
        // The sizes must match first, since std::equal reads as many characters from `text` as
        // `name` has. Folding the `text` side alone is enough because the names in the table are
        // lower case: "INFO" matches "info".
        bool same = name.size() == text.size() &&
                    std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                        return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
                    });
        if (same) return level;
    }
    return std::nullopt;
}

std::expected<Directive, std::string> parse_directive(std::string_view text) {
    // Checked before the split at "=", so "main[span]=debug" is refused for its brackets and not
    // taken as a target named "main[span]".
    if (text.find_first_of("[]{}") != std::string_view::npos) {
        return std::unexpected("span and field selectors are not supported");
    }
    // The first "=" splits the entry, so "a=b=c" has the target "a" and the unknown level "b=c".
    auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        if (auto level = parse_level(text)) return Directive{"", *level};
        return std::unexpected(
            "expected a level (trace, debug, info, warn, error, off) or a target=level pair");
    }
    auto target = trim(text.substr(0, equals));
    auto level_text = trim(text.substr(equals + 1));
    if (target.empty()) return std::unexpected("the target before \"=\" is empty");
    if (target.find_first_of(kBlanks) != std::string_view::npos) {
        return std::unexpected("a target holds no blanks");
    }
    auto level = parse_level(level_text);
    if (!level) {
        return std::unexpected(fmt::format(
            "unknown level \"{}\" (expected trace, debug, info, warn, error or off)", level_text));
    }
    return Directive{std::string(target), *level};
}

// `target` is `directive` or a module below it.
bool covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    // The rest after the prefix must be empty or start with "::". For the directive "common",
    // "common::db" leaves "::db" and is covered, while "commonx" leaves "x" and is not.
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
    // max_ must not be lower than any directive's level, or enabled() would refuse events that
    // directive lets pass. "info,main=trace" gives Trace.
    max_ = LevelFilter::Off;
    for (const auto& d : directives_) max_ = std::max(max_, d.level);
}

Filter Filter::errors_only() { return Filter({Directive{"", LevelFilter::Error}}); }

Filter Filter::parse(std::string_view text, std::vector<std::string>* notes) {
    std::vector<Directive> directives;
    while (true) {
        auto comma = text.find(',');
        auto entry = trim(text.substr(0, comma));
        if (!entry.empty()) {
            auto directive = parse_directive(entry);
            if (directive) {
                directives.push_back(std::move(*directive));
            } else if (notes) {
                notes->push_back(fmt::format("ignoring log directive \"{}\": {}", entry, directive.error()));
            }
        }
        // Must come before the line below: without a comma, `comma + 1` wraps to 0, nothing would
        // be removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (directives.empty()) return errors_only();
    return Filter(std::move(directives));
}

bool Filter::enabled(Level level, std::string_view target) const {
    if (static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(max_)) return false;
    const Directive* decider = nullptr;
    for (const auto& d : directives_) {
        // The `>=` lets the later of two equal targets win. Two covering targets of the same
        // length are both prefixes of `target` and therefore the same text.
        if (covers(d.target, target) && (!decider || d.target.size() >= decider->target.size())) decider = &d;
    }
    // Without a covering directive the event is refused: "common=debug" drops even errors from
    // "main".
    return decider && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(decider->level);
}

}  // namespace platform::log
