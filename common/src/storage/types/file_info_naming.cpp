// How a stored file is named on disk and which MIME type its name gives. The pipeline picks its
// text extraction by that type (text, PDF, image, audio), so those rows must not change.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "common/storage/types/file_info.hpp"

namespace common::storage::types {
namespace {

// Both views point at string literals, so a row owns nothing and the table can be built at compile
// time.
struct MimeRow {
    std::string_view extension;  // lower case
    std::string_view type;
};

// Sorted by extension, for the binary search below.
constexpr auto kMimeTypes = std::to_array<MimeRow>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"aif", "audio/aiff"},
    {"aifc", "audio/aiff"},
    {"aiff", "audio/aiff"},
    {"apng", "image/apng"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bash", "application/x-sh"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cc", "text/x-c"},
    {"conf", "text/plain"},
    {"cpp", "text/x-c"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"cxx", "text/x-c"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"go", "text/x-go"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"hh", "text/x-c"},
    {"hpp", "text/x-c"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"ini", "text/plain"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m4a", "audio/m4a"},
    {"m4v", "video/x-m4v"},
    {"markdown", "text/markdown"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp2", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mp4a", "audio/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpga", "audio/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"php", "application/x-httpd-php"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rb", "text/x-ruby"},
    {"rs", "text/x-rust"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/mp2t"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "text/x-yaml"},
    {"yml", "text/x-yaml"},
    {"zip", "application/zip"},
});

// Breaks the build when a row is added out of order, which would make the binary search miss
// extensions that are in the table. The order is by byte: digits come before letters, and "jpe"
// before "jpeg" before "jpg".
static_assert(std::ranges::is_sorted(kMimeTypes, {}, &MimeRow::extension));

// The answer for a name without an extension and for an extension that has no row.
constexpr std::string_view kUnknownType = "application/octet-stream";
constexpr std::size_t kMaxExtensionLength = 16;

// Plain ASCII ranges keep the answer independent of the locale and well defined for bytes above
// 0x7F. The dot is not in the set, so the one dot that separates the extension has to be added
// back by sanitize_file_name.
bool is_kept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of the UTF-8 sequence starting at `at`; 1 for a byte that starts no well-formed
// sequence, so every ill-formed byte counts as one character.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length. 0xC0 and 0xC1 could only start overlong forms, 0xF5 and
    // above would exceed the Unicode range, and 0x80 to 0xBF are continuation bytes, so all of
    // these fall through to 1.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                                                          : lead >= 0xF0 && lead < 0xF5 ? 4 : 1;
    // A sequence cut off by the end of the text counts as a single byte, which also keeps the loop
    // below from reading past the end.
    if (at + length > text.size()) return 1;
    // Continuation bytes have the form 10xxxxxx. If one is missing, only the lead byte is consumed
    // and the bytes after it are looked at again on their own.
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
    return length;
}

// Each character that is not kept becomes one "_"; at most `limit` characters come out.
std::string replace_unsafe(std::string_view text, std::size_t limit = std::string_view::npos) {
    std::string out;
    // Every round appends exactly one byte, so the size of the output is also the number of
    // characters taken, and the limit can be tested against it.
    for (std::size_t at = 0; at < text.size() && out.size() < limit;) {
        auto length = sequence_length(text, at);
        // A two-byte "é" has length 2 and gives one "_", not two. A stray byte has length 1 but
        // fails is_kept and gives "_" as well, so the output is pure ASCII.
        out += length == 1 && is_kept(text[at]) ? text[at] : '_';
        at += length;
    }
    return out;
}

// Changes only A to Z and leaves other bytes as they are, whatever the locale.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Splits at the last dot and cleans both halves, so the result holds at most one dot and no slash.
// "my report.final.PDF" becomes "my_report_final.PDF", with its case kept, and "../../etc/passwd"
// becomes "____._etc_passwd".
std::string FileInfo::sanitize_file_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return replace_unsafe(name);
    // Only the extension is cut, to 16 characters; the stem keeps its full length.
    return replace_unsafe(name.substr(0, dot)) + '.' + replace_unsafe(name.substr(dot + 1), kMaxExtensionLength);
}

// Goes by the name alone and never looks at the contents. A path is accepted too: what precedes
// the last slash is dropped first, so a dot in a directory name is not taken for an extension.
std::string FileInfo::guess_mime_type(std::string_view sanitized_name) {
    auto slash = sanitized_name.rfind('/');
    auto component = slash == std::string_view::npos ? sanitized_name : sanitized_name.substr(slash + 1);
    auto dot = component.rfind('.');
    // A leading dot names a hidden file (".env"), not an extension.
    if (dot == std::string_view::npos || dot == 0) return std::string(kUnknownType);
    // The table is in lower case, so "Photo.JPG" has to be looked up as "jpg" to give
    // "image/jpeg".
    auto extension = ascii_lower(component.substr(dot + 1));
    auto row = std::ranges::lower_bound(kMimeTypes, std::string_view(extension), {}, &MimeRow::extension);
    // lower_bound gives the first row not less than the extension, which need not be a match:
    // "jpf" lands on "jpg", the empty extension of "name." lands on the first row, and "zzz" lands
    // past the last one. The end has to be ruled out before the row is read.
    if (row == kMimeTypes.end() || row->extension != extension) return std::string(kUnknownType);
    return std::string(row->type);
}

}  // namespace common::storage::types
