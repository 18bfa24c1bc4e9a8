#pragma once
// Chunks passed from their embedding to their write: the embedding side puts each chunk as its
// vector comes in, the writing side takes them a batch at a time. Both sides run on one strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <vector>

#include "common/storage/types/embedding_model.hpp"
#include "common/storage/types/text_chunk.hpp"

namespace ingestion_pipeline::pipeline {

class ChunkHandover {
public:
    ChunkHandover(boost::asio::any_io_executor executor, std::size_t batch_size)
        : batch_size_(batch_size), wake_(std::move(executor), 1) {}

    void put(common::storage::types::TextChunk chunk) {
        ready_.push_back(std::move(chunk));
        if (ready_.size() >= batch_size_) signal();
    }
    // No more chunks come; after a failed embedding the ones still waiting are dropped.
    void finish(bool failed) {
        finished_ = true;
        failed_ = failed;
        signal();
    }
    // The next batch in chunk order, waiting for a full one while chunks still come; empty once
    // every chunk is taken or the embedding failed.
    boost::asio::awaitable<std::vector<common::storage::types::TextChunk>> next_batch() {
        while (!finished_ && ready_.size() < batch_size_) co_await wake_.async_receive(boost::asio::use_awaitable);
        std::vector<common::storage::types::TextChunk> batch;
        if (failed_) co_return batch;
        const auto take = std::min(batch_size_, ready_.size());
        batch.reserve(take);
        for (std::size_t i = 0; i < take; ++i) {
            batch.push_back(std::move(ready_.front()));
            ready_.pop_front();
        }
        co_return batch;
    }

    // Set by the writing side: no more embeddings are requested.
    bool write_failed = false;
    // What the chunks are embedded with, stated by every write.
    common::storage::types::EmbeddingModel embedded_with;

private:
    void signal() { wake_.try_send(boost::system::error_code{}); }

    std::size_t batch_size_;
    std::deque<common::storage::types::TextChunk> ready_;
    bool finished_ = false;
    bool failed_ = false;
    boost::asio::experimental::channel<void(boost::system::error_code)> wake_;
};

}  // namespace ingestion_pipeline::pipeline
