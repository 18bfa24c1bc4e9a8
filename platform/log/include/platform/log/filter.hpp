#pragma once
// Which events pass: a list of directives, each a level for every target or for one target and
// the targets below it ("common::storage=debug" also covers "common::storage::db", not
// "common::storagex"). The directive with the longest matching target decides; among directives
// with the same target the later one does.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/level.hpp"

namespace platform::log {

// The most verbose level that passes; Off lets nothing pass.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
    std::string target;  // empty: every target
    LevelFilter level;
};

class Filter {
public:
    // Parses directives separated by commas; empty entries are skipped. Each directive that does not
    // parse is skipped and described in `notes` (naming it and the reason). When nothing valid
    // remains, the filter lets ERROR events of every target pass.
    static Filter parse(std::string_view text, std::vector<std::string>* notes = nullptr);
    static Filter errors_only();

    bool enabled(Level level, std::string_view target) const;
    std::span<const Directive> directives() const { return directives_; }

private:
    explicit Filter(std::vector<Directive> directives);

    std::vector<Directive> directives_;
    LevelFilter max_ = LevelFilter::Error;  // quick refusal before any target is compared
};

}  // namespace platform::log
