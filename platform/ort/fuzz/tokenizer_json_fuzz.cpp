// Arbitrary text as a reranking model's tokenizer.json: read, and when it reads, used on a few
// texts (alone, as a pair, as a padded batch, truncated short). Refusals are errors, never
// crashes or hangs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ort/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using platform::ort::EncodedBatch;
    using platform::ort::Tokenizer;
    auto tokenizer = Tokenizer::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!tokenizer) return 0;
    static const std::vector<std::string> documents{"hello world", "  two  spaces\t<mask>", "\xE2\x80\xA6\xFF\xEF\xBD\x88",
                                                    "", "\xE2\x96\x81marked a a a a a a a a a a"};
    (void)tokenizer->pieces(documents[1]);
    (void)tokenizer->encode(documents[4]);
    (void)tokenizer->encode_pair(documents[0], documents[2]);
    EncodedBatch batch;
    (void)tokenizer->encode_pairs(documents[0], documents, batch);
    tokenizer->set_max_length(8);
    (void)tokenizer->encode_pairs(documents[4], documents, batch);
    (void)tokenizer->token_to_id("<pad>");
    return 0;
}
