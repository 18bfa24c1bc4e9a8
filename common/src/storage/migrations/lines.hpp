#pragma once
// Lines of a text with their line feed kept, so that a last line without one stays distinct.

#include <string_view>
#include <vector>

namespace common::storage::migrations {

inline std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto length = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
    return lines;
}

}  // namespace common::storage::migrations
