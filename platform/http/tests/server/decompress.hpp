/*
 * Turns a compressed body back into the original bytes with zlib, Brotli or zstd, chosen by the
 * coding's name, and throws std::runtime_error for a broken or truncated stream or an unknown
 * name.
 */
#pragma once
// Undoing each coding with its library, so tests compare what a browser would see.

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::http::testing {

inline std::string decompress(std::string_view coding, std::string_view bytes) {
    if (coding == "gzip" || coding == "deflate") {
        z_stream stream{};
        // 15 selects the largest window, 32 KiB. Adding 16 makes zlib expect a gzip wrapper;
        // without it, it expects the zlib wrapper, which is what HTTP means by deflate.
        inflateInit2(&stream, coding == "gzip" ? 15 + 16 : 15);
        std::string out;
        char buffer[16384];
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream.avail_in = static_cast<uInt>(bytes.size());
        int result = Z_OK;
        // Z_OK means there is more to do, so 20,000 bytes of output come as 16,384 and then 3,616.
        // Truncated input ends the loop with Z_BUF_ERROR instead of running on forever.
        while (result == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            result = inflate(&stream, Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - stream.avail_out);
        }
        // The state is released before the result is checked, so the throw does not leak it.
        inflateEnd(&stream);
        if (result != Z_STREAM_END) throw std::runtime_error("bad " + std::string(coding) + " stream");
        return out;
    }
    if (coding == "br") {
        auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        std::string out;
        std::size_t available_in = bytes.size();
        auto* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        // Goes on while the output buffer was too small. Truncated input asks for more input
        // instead, which leaves the loop and counts as an error.
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            uint8_t buffer[16384];
            std::size_t available_out = sizeof buffer;
            uint8_t* next_out = buffer;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
        }
        BrotliDecoderDestroyInstance(state);
        if (result != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("bad br stream");
        return out;
    }
    if (coding == "zstd") {
        auto size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
        // The output is allocated in one piece from the size in the frame header, so a frame
        // without one is refused. Both special values are huge numbers and must not reach the
        // string constructor.
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) throw std::runtime_error("bad zstd frame");
        std::string out(size, '\0');
        auto got = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
        if (ZSTD_isError(got)) throw std::runtime_error("bad zstd stream");
        out.resize(got);
        return out;
    }
    throw std::runtime_error("unknown coding " + std::string(coding));
}

}  // namespace platform::http::testing
