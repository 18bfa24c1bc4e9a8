// Arbitrary bytes as an application/x-www-form-urlencoded body. Every name and value that comes
// out must be valid UTF-8 (bad sequences become U+FFFD), since pages and records take them as text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/server/form.hpp"
#include "platform/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pairs = platform::http::decode_form(std::string_view(reinterpret_cast<const char*>(data), size));
    for (const auto& pair : pairs) {
        if (!platform::text::utf8::is_valid(pair.name) || !platform::text::utf8::is_valid(pair.value)) std::abort();
    }
    return 0;
}
