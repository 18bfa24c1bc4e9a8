/*
 * Fills a new chunk record in memory from the caller's values, on top of what new_record sets; the
 * arguments are moved in and nothing is stored here.
 */
#include "common/storage/types/text_chunk.hpp"

namespace common::storage::types {

TextChunk TextChunk::make(std::string source_id, std::string chunk, std::vector<float> embedding,
                          std::string user_id) {
    auto chunk_record = new_record<TextChunk>();
    chunk_record.source_id = std::move(source_id);
    chunk_record.chunk = std::move(chunk);
    chunk_record.embedding = std::move(embedding);
    chunk_record.user_id = std::move(user_id);
    return chunk_record;
}

}  // namespace common::storage::types
