// Arbitrary bytes as a database answer: paired with a request by the id a walk finds, decoded,
// and read as a `query` result, as the client does with what arrives on its connection. When the
// walk and the decoding both read the bytes, they must find the same id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/surreal/cbor.hpp"
#include "answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace detail = platform::surreal::detail;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto peeked = platform::surreal::cbor::peek_count(bytes, "id");
    auto message = detail::decode_answer(bytes);
    if (!message) return 0;
    auto id = detail::answer_id(*message);
    if (peeked && (peeked->found != id.has_value() || (id && peeked->count != *id))) std::abort();
    auto outcome = detail::answer_of(std::move(*message));
    if (!outcome) return 0;
    (void)detail::query_entries(std::move(*outcome));
    return 0;
}
