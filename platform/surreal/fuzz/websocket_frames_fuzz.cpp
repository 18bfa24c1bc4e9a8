// Arbitrary bytes as what a database sends on a WebSocket, cut into reads of the sizes the first
// bytes give, as the client's reader takes them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "websocket_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace detail = platform::surreal::detail;
    if (size < 2) return 0;
    // Small enough for inputs to reach the bound.
    constexpr std::size_t kMaxMessage = 4096;
    const std::size_t cut = 1 + (std::size_t{data[0]} << 8 | data[1]) % 512;
    data += 2;
    size -= 2;
    detail::FrameReader reader(kMaxMessage);
    detail::MaskKeys masks;
    for (std::size_t at = 0; at < size;) {
        auto room = reader.space();
        const std::size_t n = std::min({cut, size - at, room.size()});
        std::memcpy(room.data(), data + at, n);
        reader.wrote(n);
        at += n;
        auto received = reader.take(masks);
        if (!received) return 0;
        for (auto message : received->messages)
            if (message.size() > kMaxMessage) std::abort();
        if (received->closed) return 0;
    }
    return 0;
}
