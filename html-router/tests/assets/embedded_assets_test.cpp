// The embedded asset table: every file the pages link to is there, under its served name, with
// precompressed siblings that decode to exactly the original bytes.

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "html_router_assets.hpp"

namespace html_router::assets {
namespace {

// The full list of served names, without the precompressed siblings. The size check below is
// computed from it, so an asset added to the table must be added here as well.
constexpr std::string_view kServedNames[] = {
    "style.css",
    "htmx.min.js",
    "htmx-ext-sse.js",
    "htmx-sse.min.js",
    "htmx-head-ext.js",
    "marked.min.js",
    "d3.min.js",
    "purify.min.js",
    "toast.js",
    "theme-toggle.js",
    "knowledge-graph.js",
    "manifest.json",
    "fonts/Satoshi-Variable.woff2",
    "fonts/Satoshi-Variable.woff",
    "fonts/Satoshi-Variable.ttf",
    "fonts/Satoshi-VariableItalic.woff2",
    "fonts/Satoshi-VariableItalic.woff",
    "fonts/Satoshi-VariableItalic.ttf",
    "fonts/Satoshi-Variable.eot",
    "fonts/Satoshi-VariableItalic.eot",
    "fonts/Satoshi-Regular.woff2",
    "fonts/Satoshi-Regular.woff",
    "fonts/Satoshi-Regular.ttf",
    "icon/favicon.ico",
    "icon/apple-touch-icon.png",
    "icon/android-chrome-192x192.png",
    "icon/android-chrome-512x512.png",
    "icon/favicon-16x16.png",
    "icon/favicon-32x32.png",
};

// Gives nothing unless the input is one complete gzip stream.
std::optional<std::string> gunzip(std::string_view in) {
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib accept only the gzip wrapper, so a bare
    // zlib stream fails.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buffer[65536];
    int status = Z_OK;
    // Each turn empties up to 64 KiB of output. Truncated input ends the loop too: with no
    // progress possible inflate returns Z_BUF_ERROR, which is not Z_STREAM_END.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    // Called before the status is looked at, so the stream is released on failure as well.
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

// The decoder gets the whole input at once. If it asks for more, the data is cut short, and that
// counts as a failure like any other result but success.
std::optional<std::string> unbrotli(std::string_view in) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    std::string out;
    // A starting value that lets the loop run its first turn.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[65536];
        uint8_t* next_out = buffer;
        std::size_t avail_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // avail_out is what the decoder left unused, so the difference is the number of bytes
        // written in this turn.
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

// The output is allocated in one piece, so the frame must state its content size; one that does
// not is refused.
std::optional<std::string> unzstd(std::string_view in) {
    unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    std::string out(size, '\0');
    std::size_t got = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    // A decoded length other than the stated one is a failure too, as the rest of the string would
    // be zero filling.
    if (ZSTD_isError(got) || got != size) return std::nullopt;
    return out;
}

// A missing file looks like an empty one, so tests that depend on presence must compare with
// something that is not empty.
std::string_view bytes_of(std::string_view name) {
    const EmbeddedFile* file = find(name);
    return file ? file->bytes : std::string_view{};
}

// Without the environment variable the path is taken from two levels above the working directory.
// A file that cannot be opened gives an empty string, which the caller has to check.
std::string source_file(const std::string& relative) {
    const char* root = std::getenv("VELKA_SOURCE_DIR");
    std::ifstream in(std::filesystem::path(root ? root : "../..") / relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// Images and WOFF fonts are packed already: they are served as they are, never with a coding.
bool packed_already(std::string_view name) {
    // TTF and EOT are not in this list, so those fonts are expected to have compressed siblings.
    for (std::string_view suffix : {".png", ".ico", ".woff", ".woff2"})
        if (name.ends_with(suffix)) return true;
    return false;
}

TEST(embedded_assets, every_compressible_served_name_has_its_precompressed_siblings) {
    for (std::string_view name : kServedNames) {
        SCOPED_TRACE(std::string(name));
        const EmbeddedFile* file = find(name);
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->bytes.empty());
        if (packed_already(name)) {
            // A sibling of a packed file would be wasted space, so its absence is checked and not
            // merely ignored.
            for (std::string_view suffix : {".gz", ".br", ".zst"})
                EXPECT_EQ(find(std::string(name) + std::string(suffix)), nullptr) << suffix;
            continue;
        }
        auto gz = gunzip(bytes_of(std::string(name) + ".gz"));
        ASSERT_TRUE(gz.has_value());
        // Compared inside EXPECT_TRUE so that a mismatch does not print two whole files.
        EXPECT_TRUE(*gz == file->bytes);
        auto br = unbrotli(bytes_of(std::string(name) + ".br"));
        ASSERT_TRUE(br.has_value());
        EXPECT_TRUE(*br == file->bytes);
        auto zst = unzstd(bytes_of(std::string(name) + ".zst"));
        ASSERT_TRUE(zst.has_value());
        EXPECT_TRUE(*zst == file->bytes);
    }
}

// The exact count together with the name check shows up leftovers, such as a sibling of a packed
// file.
TEST(embedded_assets, holds_nothing_beyond_the_served_files_and_their_siblings) {
    std::size_t expected = 0;
    // A packed file counts once, any other four times: itself and three siblings. With 12 packed
    // and 17 other names that is 12 + 68 = 80.
    for (std::string_view name : kServedNames) expected += packed_already(name) ? 1 : 4;
    EXPECT_EQ(files().size(), expected);
    for (const EmbeddedFile& file : files()) {
        std::string_view name = file.path;
        // Reduces a sibling to its served name: "style.css.br" becomes "style.css".
        for (std::string_view suffix : {".gz", ".br", ".zst"})
            if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
        EXPECT_NE(std::find(std::begin(kServedNames), std::end(kServedNames), name), std::end(kServedNames))
            << file.path;
    }
}

TEST(embedded_assets, browser_libraries_are_the_pinned_package_files_unchanged) {
    struct Copy {
        const char* served;
        const char* package_file;
    };
    // Two served names, htmx-ext-sse.js and htmx-sse.min.js, share one package file, so both must
    // hold the same bytes.
    constexpr Copy kCopies[] = {
        {"htmx.min.js", "node_modules/htmx.org/dist/htmx.min.js"},
        {"htmx-ext-sse.js", "node_modules/htmx-ext-sse/dist/sse.min.js"},
        {"htmx-sse.min.js", "node_modules/htmx-ext-sse/dist/sse.min.js"},
        {"htmx-head-ext.js", "node_modules/htmx-ext-head-support/dist/head-support.js"},
        {"marked.min.js", "node_modules/marked/marked.min.js"},
        {"d3.min.js", "node_modules/d3/dist/d3.min.js"},
        {"purify.min.js", "node_modules/dompurify/dist/purify.min.js"},
    };
    for (const auto& copy : kCopies) {
        SCOPED_TRACE(copy.served);
        std::string expected = source_file(copy.package_file);
        // Without this check a package file that cannot be read would equal a missing asset, both
        // being empty.
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(bytes_of(copy.served) == expected);
    }
    // The files must also contain these version texts, so changing a package to another version
    // means changing these lines.
    EXPECT_NE(bytes_of("htmx.min.js").find("2.0.4"), std::string_view::npos);
    EXPECT_NE(bytes_of("marked.min.js").find("15.0.9"), std::string_view::npos);
    EXPECT_NE(bytes_of("d3.min.js").find("7.9.0"), std::string_view::npos);
}

TEST(embedded_assets, manifest_names_the_app_and_its_two_icons_with_crlf_lines) {
    std::string_view manifest = bytes_of("manifest.json");
    // The exact byte count makes any edit of the manifest show up here, even one in its
    // whitespace.
    EXPECT_EQ(manifest.size(), 369u);
    EXPECT_NE(manifest.find("\r\n  \"name\": \"velka\","), std::string_view::npos);
    std::size_t bare = 0;
    // Counts line feeds without a carriage return before them. The test for i == 0 comes first so
    // that nothing before the start is read.
    for (std::size_t i = 0; i < manifest.size(); ++i)
        if (manifest[i] == '\n' && (i == 0 || manifest[i - 1] != '\r')) ++bare;
    EXPECT_EQ(bare, 0u);
    // The ordered variant keeps the keys as they stand in the file; plain nlohmann::json would
    // sort them and the order check below would fail.
    auto json = nlohmann::ordered_json::parse(manifest);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "short_name", "start_url", "display", "icons"}));
    EXPECT_EQ(json["name"], "velka");
    EXPECT_EQ(json["short_name"], "velka");
    EXPECT_EQ(json["start_url"], "/");
    EXPECT_EQ(json["display"], "standalone");
    // Stops the test if the count is wrong, because both icons are indexed below.
    ASSERT_EQ(json["icons"].size(), 2u);
    for (const auto& icon : json["icons"]) {
        std::string src = icon["src"];
        ASSERT_TRUE(src.starts_with("/assets/"));
        // Drops the 8 characters of "/assets/", since table names have no such prefix:
        // "/assets/icon/a.png" is looked up as "icon/a.png".
        EXPECT_NE(find(src.substr(8)), nullptr) << src;
        EXPECT_EQ(icon["type"], "image/png");
    }
    EXPECT_EQ(json["icons"][0]["sizes"], "192x192");
    EXPECT_EQ(json["icons"][1]["sizes"], "512x512");
}

// Width and height of a PNG, from its header.
std::pair<unsigned, unsigned> png_size(std::string_view png) {
    // PNG numbers are big-endian. The cast to unsigned char keeps bytes from 0x80 up from being
    // sign-extended: 00 00 00 C0 gives 192.
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    // The signature takes 8 bytes and the first chunk's length and type 8 more, so width is at 16
    // and height at 20, ending at 24. Shorter or foreign data gives 0 by 0, which matches no
    // expected size.
    if (png.size() < 24 || png.substr(1, 3) != "PNG") return {0, 0};
    return {be32(16), be32(20)};
}

TEST(embedded_assets, icons_have_the_sizes_their_names_promise) {
    struct IconCase {
        const char* name;
        unsigned size;
    };
    constexpr IconCase kIcons[] = {
        {"icon/apple-touch-icon.png", 180},     {"icon/android-chrome-192x192.png", 192},
        {"icon/android-chrome-512x512.png", 512}, {"icon/favicon-16x16.png", 16},
        {"icon/favicon-32x32.png", 32},
    };
    for (const auto& icon : kIcons) {
        SCOPED_TRACE(icon.name);
        // One number is enough per icon, as each must be square.
        EXPECT_EQ(png_size(bytes_of(icon.name)), std::make_pair(icon.size, icon.size));
    }

    // favicon.ico: a directory of 16, 32 and 48 pixel images stored as PNG.
    std::string_view ico = bytes_of("icon/favicon.ico");
    // A header of 6 bytes and three entries of 16 come to 54 bytes; the slices below rely on them
    // being there.
    ASSERT_GE(ico.size(), 6u + 3 * 16);
    // Three little-endian 16-bit numbers: zero, type 1 for icons, and 3 images. The explicit
    // length is needed because the text contains zero bytes.
    EXPECT_EQ(ico.substr(0, 6), std::string_view("\0\0\1\0\3\0", 6));
    for (unsigned i = 0; i < 3; ++i) {
        std::string_view entry = ico.substr(6 + 16 * i, 16);
        // ICO numbers are little-endian, so the bytes are taken from the last to the first: 00 01
        // 00 00 gives 256. Testing k before lowering it ends the loop at zero without wrapping.
        auto le32 = [&](std::size_t at) {
            unsigned v = 0;
            for (std::size_t k = 4; k-- > 0;) v = (v << 8) | static_cast<unsigned char>(entry[at + k]);
            return v;
        };
        unsigned size = static_cast<unsigned char>(entry[0]);
        EXPECT_EQ(size, (std::array<unsigned, 3>{16, 32, 48}[i]));
        // An entry holds the image's length at byte 8 and its offset from the start of the file at
        // byte 12. The PNG found there must have the size the entry states.
        std::string_view image = ico.substr(le32(12), le32(8));
        EXPECT_EQ(png_size(image), std::make_pair(size, size));
    }
}

TEST(embedded_assets, fonts_are_in_their_formats) {
    // The magic is a string_view because the TrueType one contains zero bytes, which a plain C
    // string would cut off. The field at is where it starts in the file.
    struct FontCase {
        const char* suffix;
        std::string_view magic;
        std::size_t at;
    };
    const FontCase kFormats[] = {
        {".woff2", "wOF2", 0},
        {".woff", "wOFF", 0},
        {".ttf", std::string_view("\0\1\0\0", 4), 0},
        {".eot", "LP", 34},  // the EOT magic number 0x504C
    };
    for (const char* face : {"fonts/Satoshi-Variable", "fonts/Satoshi-VariableItalic", "fonts/Satoshi-Regular"}) {
        for (const auto& format : kFormats) {
            std::string name = std::string(face) + format.suffix;
            // This combination is not among the served names; the other eleven of the three faces
            // and four formats are.
            if (name == "fonts/Satoshi-Regular.eot") continue;
            SCOPED_TRACE(name);
            std::string_view bytes = bytes_of(name);
            // Asks for more than the magic alone, and keeps the slice below within the data.
            ASSERT_GT(bytes.size(), format.at + format.magic.size());
            EXPECT_EQ(bytes.substr(format.at, format.magic.size()), format.magic);
        }
    }
}

TEST(embedded_assets, stylesheet_declares_both_themes_the_typeface_and_the_script_classes) {
    // The texts are matched as plain substrings in their minified spelling, so
    // "font-family:Satoshi" has no space after the colon.
    std::string_view css = bytes_of("style.css");
    for (std::string_view needle :
         {"[data-theme=light]", "[data-theme=dark]", "font-family:Satoshi", "/assets/fonts/Satoshi-Variable.woff2",
          "/assets/fonts/Satoshi-VariableItalic.woff2", ".alert-error", ".toast-alert-title", ".toast-alert",
          ".kg-overlay", ".kg-legend", ".kg-toggle-active", ".nb-input", ".nb-btn", ".btn-xs", ".nb-cta",
          ".nb-card", ".nb-panel", ".nb-select", ".nb-checkbox", ".nb-badge", ".nb-table", ".text-error",
          ".container", ".mx-auto", ".text-4xl", ".drawer-side", ".theme-controller"}) {
        EXPECT_NE(css.find(needle), std::string_view::npos) << needle;
    }
    // Minified: no indentation left.
    EXPECT_EQ(css.find("\n  "), std::string_view::npos);
}

}  // namespace
}  // namespace html_router::assets
