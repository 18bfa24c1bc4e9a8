// Arbitrary bytes as a model service's event stream, cut into pieces at places the input's first
// byte chooses. However the stream is cut, the same events must come out.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/openai/sse.hpp"
#include "testing/fuzz_input.hpp"

namespace {

using platform::openai::SseEvent;
using platform::openai::SseParser;

std::vector<SseEvent> read_in_pieces(std::string_view body, std::size_t piece, bool& overflowed) {
    SseParser parser;
    std::vector<SseEvent> events;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        for (auto& event : parser.feed(body.substr(at, piece))) events.push_back(std::move(event));
    }
    overflowed = parser.overflowed();
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = ::testing::pieced_input(data, size, 16);
    if (!input) return 0;
    bool whole_overflowed = false;
    bool pieces_overflowed = false;
    const auto whole = read_in_pieces(input->body, input->body.size() + 1, whole_overflowed);
    const auto cut = read_in_pieces(input->body, input->piece, pieces_overflowed);
    if (whole_overflowed != pieces_overflowed || whole.size() != cut.size()) std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i].event != cut[i].event || whole[i].data != cut[i].data) std::abort();
    }
    return 0;
}
