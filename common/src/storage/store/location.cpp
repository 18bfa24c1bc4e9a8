/*
 * Maps logical locations to relative disk paths and single file names back to segments. A location
 * is first tested by refusal, then split at slashes and escaped segment by segment. The way back
 * decodes a name and sends the result through the forward mapping again, so both directions agree
 * on which names are valid.
 */
#include "location.hpp"

#include <fmt/format.h>

namespace common::storage::store {
namespace {

// The percent sign is in the set so that a literal one cannot be mistaken for an escape: "50%"
// becomes "50%25".
constexpr std::string_view kEscaped = "\"#%*/<>?[\\]^`{|}~";

std::string escape_segment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (char c : segment) {
        // Unsigned, so that bytes from 0x80 up are not negative and caught by the control
        // character test; UTF-8 text passes through unchanged.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || kEscaped.find(c) != std::string_view::npos) {
            fmt::format_to(std::back_inserter(out), "%{:02X}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

// Gives the reason a location is refused, or nothing when it is acceptable. A trailing slash, as
// in "a/", leaves an empty last segment and is refused too.
std::optional<std::string> refusal(std::string_view location) {
    if (location.empty()) return "the location is empty";
    if (location.front() == '/') return "the location is absolute";
    std::size_t start = 0;
    while (true) {
        auto end = location.find('/', start);
        auto segment = location.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty()) return "the location has an empty segment";
        if (segment == "." || segment == "..") return fmt::format("the location has a \"{}\" segment", segment);
        if (segment.find('\\') != std::string_view::npos) return "a segment holds a backslash";
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // escaping writes upper case only
}

}  // namespace

StoreResult<std::filesystem::path> relative_object_path(std::string_view location) {
    if (auto reason = refusal(location)) return std::unexpected(StoreError::invalid_path(std::string(location), *reason));
    std::filesystem::path path;
    std::size_t start = 0;
    // For "a/b" the ends are 1 and 3, so start goes 0, 2, 4 and the loop stops once it has passed
    // the size.
    while (start <= location.size()) {
        auto end = location.find('/', start);
        if (end == std::string_view::npos) end = location.size();
        path /= escape_segment(location.substr(start, end - start));
        start = end + 1;
    }
    return path;
}

std::optional<std::string> segment_of_name(std::string_view name) {
    std::string segment;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // A percent sign with fewer than two characters after it is kept literally; the comparison
        // below then rejects the name, because escaping would have written "%25".
        if (name[i] == '%' && i + 2 < name.size()) {
            int high = hex_value(name[i + 1]), low = hex_value(name[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            segment += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            segment += name[i];
        }
    }
    auto mapped = relative_object_path(segment);
    // Only a name that maps back to itself is accepted. "%41" decodes to "A", which escapes to
    // plain "A", so it is turned down; "a%2Fb" decodes to two segments and fails likewise.
    if (!mapped || mapped->native() != name) return std::nullopt;
    return segment;
}

}  // namespace common::storage::store
