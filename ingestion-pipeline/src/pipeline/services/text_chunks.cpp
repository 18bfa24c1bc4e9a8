#include <algorithm>

#include "common/utils/embedding.hpp"
#include "ingestion_pipeline/pipeline/services.hpp"
#include "platform/text/splitter.hpp"

namespace ingestion_pipeline::pipeline {

asio::awaitable<Result<std::vector<types::TextChunk>>> DefaultPipelineServices::build_text_chunks(
    const types::TextContent& content, std::size_t min_chars, std::size_t max_chars) const {
    auto max_size = std::max(min_chars, max_chars == 0 ? 0 : max_chars - 1);
    auto pieces = platform::text::split_into_chunks(content.text, {min_chars, max_size});
    std::vector<types::TextChunk> chunks;
    chunks.reserve(pieces.size());
    if (pieces.empty()) co_return chunks;
    // The settings are read once for all the chunks: a read per chunk would queue behind the
    // task's graph write, which runs meanwhile.
    auto settings = co_await types::SystemSettings::get_current(*db_);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // One request at a time: the service's rate limits see one steady caller.
    for (auto& piece : pieces) {
        auto embedding = co_await common::utils::embedding::generate_embedding(*openai_client_, piece, *settings);
        if (!embedding) co_return std::unexpected(std::move(embedding.error()));
        chunks.push_back(types::TextChunk::make(content.id, std::move(piece), std::move(*embedding), content.user_id));
    }
    co_return chunks;
}

}  // namespace ingestion_pipeline::pipeline
