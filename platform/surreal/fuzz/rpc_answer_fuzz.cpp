// Arbitrary bytes as a database answer: decoded, paired with a request, and read as a `query`
// result, as the client does with what arrives on its connection.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace detail = platform::surreal::detail;
    auto message = detail::decode_answer(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message) return 0;
    (void)detail::answer_id(*message);
    auto outcome = detail::answer_of(std::move(*message));
    if (!outcome) return 0;
    (void)detail::query_entries(std::move(*outcome));
    return 0;
}
