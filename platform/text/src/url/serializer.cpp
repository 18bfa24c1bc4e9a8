// The URL serialiser, and the path accessors that share its rules.

#include "platform/text/url.hpp"

namespace platform::text {

const std::vector<std::string>& Url::path_segments() const {
    // The static empty vector gives an opaque path something to return by reference that outlives
    // the call.
    static const std::vector<std::string> kNone;
    const auto* segments = std::get_if<std::vector<std::string>>(&path_);
    return segments ? *segments : kNone;
}

std::string Url::path() const {
    if (const auto* opaque = std::get_if<std::string>(&path_)) return *opaque;
    std::string out;
    // The slash goes before each segment, so {"a", ""} gives "/a/" and an empty list gives an
    // empty path.
    for (const auto& segment : path_segments()) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_;
    out += ':';
    if (host_) {
        out += "//";
        // Either part alone is enough for the "@": a password without a username gives ":pw@".
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += host_->serialized();
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!has_opaque_path() && path_segments().size() > 1 && path_segments().front().empty()) {
        // Without it "foo:/.//p" would read back as host "p".
        out += "/.";
    }
    out += path();
    // This tests presence, not content: an empty query still writes its "?", and an empty fragment
    // its "#".
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

}  // namespace platform::text
