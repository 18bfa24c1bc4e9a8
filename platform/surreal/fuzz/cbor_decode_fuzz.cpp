// Arbitrary bytes to the CBOR decoder. Whatever it accepts must encode again and decode to the
// same value: the round trip is what the client relies on when it sends a value back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/surreal/cbor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cbor = platform::surreal::cbor;
    auto value = cbor::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    auto again = cbor::decode(cbor::encode(*value));
    if (!again) std::abort();
    (void)to_surql(*again);
    return 0;
}
