#include <algorithm>

#include "chunk_handover.hpp"
#include "common/utils/embedding.hpp"
#include "ingestion_pipeline/pipeline/services.hpp"
#include "platform/async/operators.hpp"
#include "platform/text/splitter.hpp"

namespace ingestion_pipeline::pipeline {

namespace {

using namespace platform::async::operators;

std::vector<std::string> split(const types::TextContent& content, std::size_t min_chars, std::size_t max_chars) {
    auto max_size = std::max(min_chars, max_chars == 0 ? 0 : max_chars - 1);
    return platform::text::split_into_chunks(content.text, {min_chars, max_size});
}

// One piece's chunk, with the vector the service gives for its text.
asio::awaitable<Result<types::TextChunk>> embedded_chunk(const platform::openai::Client& openai,
                                                         const types::TextContent& content, std::string& piece,
                                                         const types::SystemSettings& settings) {
    auto embedding = co_await common::utils::embedding::generate_embedding(openai, piece, settings);
    if (!embedding) co_return std::unexpected(std::move(embedding.error()));
    co_return types::TextChunk::make(content.id, std::move(piece), std::move(*embedding), content.user_id);
}

// One request at a time: the service's rate limits see one steady caller.
asio::awaitable<Result<std::vector<types::TextChunk>>> embed_pieces(const platform::openai::Client& openai,
                                                                     const types::TextContent& content,
                                                                     std::vector<std::string>& pieces,
                                                                     const types::SystemSettings& settings) {
    std::vector<types::TextChunk> chunks;
    chunks.reserve(pieces.size());
    for (auto& piece : pieces) {
        auto chunk = co_await embedded_chunk(openai, content, piece, settings);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        chunks.push_back(std::move(*chunk));
    }
    co_return chunks;
}

// The same requests, each chunk handed over as its vector comes in; stops once a write failed.
asio::awaitable<Result<void>> embed_into(ChunkHandover& handover, const platform::openai::Client& openai,
                                         const types::TextContent& content, std::vector<std::string>& pieces,
                                         const types::SystemSettings& settings) {
    for (auto& piece : pieces) {
        if (handover.write_failed) break;
        auto chunk = co_await embedded_chunk(openai, content, piece, settings);
        if (!chunk) {
            handover.finish(true);
            co_return std::unexpected(std::move(chunk.error()));
        }
        handover.put(std::move(*chunk));
    }
    handover.finish(false);
    co_return Result<void>{};
}

// Writes the batches in chunk order until none is left, or the first write fails.
asio::awaitable<Result<void>> write_from(ChunkHandover& handover, const ChunkBatchWriter& write) {
    for (;;) {
        auto batch = co_await handover.next_batch();
        if (batch.empty()) co_return Result<void>{};
        if (auto written = co_await write(std::move(batch), handover.embedded_with); !written) {
            handover.write_failed = true;
            co_return std::unexpected(std::move(written.error()));
        }
    }
}

}  // namespace

asio::awaitable<Result<EmbeddedChunks>> DefaultPipelineServices::build_text_chunks(const types::TextContent& content,
                                                                                 std::size_t min_chars,
                                                                                 std::size_t max_chars) const {
    auto pieces = split(content, min_chars, max_chars);
    if (pieces.empty()) co_return EmbeddedChunks{};
    // The settings are read once for all the chunks: a read per chunk would queue behind the
    // task's graph write, which runs meanwhile.
    auto settings = co_await types::SystemSettings::get_current(*db_);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto chunks = co_await embed_pieces(*openai_client_, content, pieces, *settings);
    if (!chunks) co_return std::unexpected(std::move(chunks.error()));
    co_return EmbeddedChunks{std::move(*chunks), types::EmbeddingModel::of(*settings)};
}

asio::awaitable<Result<std::uint64_t>> PipelineServices::write_text_chunks(const types::TextContent& content,
                                                                           std::size_t min_chars, std::size_t max_chars,
                                                                           std::size_t batch_size,
                                                                           const ChunkBatchWriter& write) const {
    auto built = co_await build_text_chunks(content, min_chars, max_chars);
    if (!built) co_return std::unexpected(std::move(built.error()));
    auto& chunks = built->chunks;
    batch_size = std::max<std::size_t>(batch_size, 1);
    for (std::size_t begin = 0; begin < chunks.size(); begin += batch_size) {
        auto end = std::min(begin + batch_size, chunks.size());
        std::vector<types::TextChunk> batch(std::make_move_iterator(chunks.begin() + static_cast<std::ptrdiff_t>(begin)),
                                            std::make_move_iterator(chunks.begin() + static_cast<std::ptrdiff_t>(end)));
        if (auto written = co_await write(std::move(batch), built->embedded_with); !written)
            co_return std::unexpected(std::move(written.error()));
    }
    co_return static_cast<std::uint64_t>(chunks.size());
}

asio::awaitable<Result<std::uint64_t>> DefaultPipelineServices::write_text_chunks(const types::TextContent& content,
                                                                                  std::size_t min_chars,
                                                                                  std::size_t max_chars,
                                                                                  std::size_t batch_size,
                                                                                  const ChunkBatchWriter& write) const {
    auto pieces = split(content, min_chars, max_chars);
    if (pieces.empty()) co_return 0;
    auto settings = co_await types::SystemSettings::get_current(*db_);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // The engine's index upkeep costs about as much per row as a model request takes, so batches
    // are written while the later chunks are embedded: a long text takes the time of the one, not
    // the sum of both.
    ChunkHandover handover(co_await asio::this_coro::executor, std::max<std::size_t>(batch_size, 1));
    handover.embedded_with = types::EmbeddingModel::of(*settings);
    auto [embedded, written] = co_await (embed_into(handover, *openai_client_, content, pieces, *settings) &&
                                                write_from(handover, write));
    // A failed write stops the embeddings, so it comes first when both failed.
    if (!written) co_return std::unexpected(std::move(written.error()));
    if (!embedded) co_return std::unexpected(std::move(embedded.error()));
    co_return static_cast<std::uint64_t>(pieces.size());
}

}  // namespace ingestion_pipeline::pipeline
