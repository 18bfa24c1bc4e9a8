#pragma once
// TextChunk: one piece of a text content's text with its embedding, in table `text_chunk`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/reembedding.hpp"
#include "common/storage/types/stored_object.hpp"
#include "platform/openai/client.hpp"

namespace common::storage::types {

struct TextChunk {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string source_id;  // id of the TextContent the chunk was cut from
    std::string chunk;
    std::vector<float> embedding;
    std::string user_id;

    static constexpr std::string_view table_name = "text_chunk";
    static constexpr auto fields() {
        return stored_object_fields<TextChunk>(
            field<FlexibleId>("source_id", &TextChunk::source_id), field("chunk", &TextChunk::chunk),
            field("embedding", &TextChunk::embedding), field<FlexibleId>("user_id", &TextChunk::user_id));
    }
    bool operator==(const TextChunk&) const = default;

    // A fresh id and one reading of the clock for both timestamps; stores nothing.
    static TextChunk make(std::string source_id, std::string chunk, std::vector<float> embedding,
                          std::string user_id);

    // Deletes the user's chunks cut from this source; none is no error.
    static asio::awaitable<Result<void>> delete_by_source_id(const db::SurrealDbClient& db, std::string source_id,
                                                             std::string user_id);

    // Stages a new embedding of every chunk of every user; switch_embeddings puts them in force
    // (see reembedding.hpp).
    static asio::awaitable<Result<void>> update_all_embeddings(const db::SurrealDbClient& db,
                                                               const platform::openai::Client& ai,
                                                               std::string new_model, std::uint32_t new_dimensions,
                                                               ReembeddingOptions options = {});
};

}  // namespace common::storage::types
