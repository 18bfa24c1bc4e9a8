// Build-time tool for the static assets:
//   asset_pack compress FILE          writes FILE.gz, FILE.br and FILE.zst beside it
//   asset_pack ico OUT PNG...         packs PNG images into one icon file
// The outputs are deterministic (no time stamps, no file names), so rebuilding an unchanged
// asset yields the same bytes.

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// nullopt means the file could not be opened; an empty file gives an empty string. Binary mode
// keeps line ends as they are.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// Truncation keeps the tail of a longer older file out of the result. A failed open also ends in
// false, because the stream is then already in a failed state.
bool write_file(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::optional<std::string> gzip(std::string_view input) {
    z_stream stream{};
    // 15 window bits + 16: a gzip wrapper with no name and a zero time stamp.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    // deflate is called just once, so the buffer must hold the worst case from the start.
    std::string out(deflateBound(&stream, input.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd frees the state, and the status is judged only
    // afterwards, so the state is released on failure too.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // With Z_FINISH only Z_STREAM_END means the whole stream was written; Z_OK would mean that
    // output space ran out.
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

std::optional<std::string> brotli(std::string_view input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    // The bound is 0 when it does not fit in size_t; the encoder then gets a guessed capacity and
    // fails if that is too small.
    if (size == 0) size = input.size() + 1024;
    std::string out(size, '\0');
    // size goes in as the buffer's capacity and comes back as the number of bytes written, which
    // the resize below relies on.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, input.size(),
                               reinterpret_cast<const uint8_t*>(input.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<std::string> zstd(std::string_view input) {
    std::string out(ZSTD_compressBound(input.size()), '\0');
    std::size_t size = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 19);
    // The return value is either a length or an error code, so it must be tested before it is used
    // as a size.
    if (ZSTD_isError(size)) return std::nullopt;
    out.resize(size);
    return out;
}

// Reads the input once and runs the encoders in turn. The first failure ends the run with 1, and
// variants written before it stay on disk.
int compress(const std::string& path) {
    auto input = read_file(path);
    if (!input) {
        std::fprintf(stderr, "asset_pack: cannot read %s\n", path.c_str());
        return 1;
    }
    struct Variant {
        const char* suffix;
        std::optional<std::string> (*encode)(std::string_view);
    };
    for (const Variant& variant : {Variant{".gz", gzip}, Variant{".br", brotli}, Variant{".zst", zstd}}) {
        auto encoded = variant.encode(*input);
        // An encoder's nullopt and a failed write share one message; the short circuit keeps an
        // empty result from being dereferenced.
        if (!encoded || !write_file(path + variant.suffix, *encoded)) {
            std::fprintf(stderr, "asset_pack: cannot write %s%s\n", path.c_str(), variant.suffix);
            return 1;
        }
    }
    return 0;
}

// Low byte first, as icon files need: 0x0120 becomes 20 01. Bits above the sixteenth are dropped.
void put_u16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// Low half first, so 0x00012345 becomes 45 23 01 00.
void put_u32(std::string& out, std::uint32_t value) {
    put_u16(out, value & 0xffff);
    put_u16(out, value >> 16);
}

// Width and height from a PNG's IHDR chunk.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view png) {
    constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    // 24 bytes cover the signature (8), chunk length (4), chunk type (4), width (4) and height
    // (4). The size test comes first because substr throws when its start lies past the end.
    if (png.size() < 24 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") return std::nullopt;
    // PNG stores numbers high byte first, the reverse of put_u32: 00 00 01 00 is 256. The unsigned
    // char cast keeps bytes from 0x80 up from being sign-extended over the higher bits.
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
        return v;
    };
    return std::pair{be32(16), be32(20)};
}

// An icon file whose images are stored as PNG, which every current browser reads.
int ico(const std::string& out_path, const std::vector<std::string>& png_paths) {
    std::vector<std::string> images;
    std::string directory;
    // Image data begins after the 6-byte header and one 16-byte entry per image, so with two
    // images the first lies at 6 + 32 = 38.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(png_paths.size());
    for (const auto& path : png_paths) {
        auto png = read_file(path);
        auto size = png ? png_size(*png) : std::nullopt;
        // An unreadable file leaves size empty as well, so it is reported here with the same
        // message.
        if (!size || size->first > 256 || size->second > 256) {
            std::fprintf(stderr, "asset_pack: %s is not a PNG of at most 256 pixels\n", path.c_str());
            return 1;
        }
        // The field is one byte, so 256 is written as 0.
        directory.push_back(static_cast<char>(size->first == 256 ? 0 : size->first));
        directory.push_back(static_cast<char>(size->second == 256 ? 0 : size->second));
        directory.push_back(0);  // no palette
        directory.push_back(0);
        put_u16(directory, 1);   // colour planes
        put_u16(directory, 32);  // bits per pixel
        put_u32(directory, static_cast<std::uint32_t>(png->size()));
        // Written before it is advanced: the entry needs this image's own start, and the sum is
        // where the next one begins.
        put_u32(directory, offset);
        offset += static_cast<std::uint32_t>(png->size());
        images.push_back(std::move(*png));
    }
    std::string out;
    put_u16(out, 0);
    put_u16(out, 1);  // icon
    put_u16(out, static_cast<unsigned>(images.size()));
    out += directory;
    // Images must follow in the order of their directory entries, since the offsets were added up
    // in that order.
    for (const auto& image : images) out += image;
    if (!write_file(out_path, out)) {
        std::fprintf(stderr, "asset_pack: cannot write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 when the work failed, 2 for a wrong command line. The ico form
// needs at least one PNG after the output path.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "compress") return compress(args[1]);
    if (args.size() >= 3 && args[0] == "ico") return ico(args[1], {args.begin() + 2, args.end()});
    std::fprintf(stderr, "usage: asset_pack compress FILE | asset_pack ico OUT PNG...\n");
    return 2;
}
