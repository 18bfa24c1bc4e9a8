/*
 * Writes a list of parts as one multipart body, each opened by the boundary line and the last
 * followed by the closing one.
 */
#pragma once
// Multipart form bodies for upload tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace html_router::testing {

// The request's Content-Type must name this same boundary, and the text must not occur inside a
// part's value.
inline constexpr std::string_view kBoundary = "Api8oundary";

struct Part {
    std::string name;
    std::string value;
    std::optional<std::string> file_name;  // a file part when set
};

// Names and values go in as they are, without escaping. An empty list gives just the closing line
// "--Api8oundary--".
inline std::string multipart_body(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.file_name) body += "; filename=\"" + *part.file_name + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + part.value + "\r\n";
    }
    return body + "--" + std::string(kBoundary) + "--\r\n";
}

}  // namespace html_router::testing
