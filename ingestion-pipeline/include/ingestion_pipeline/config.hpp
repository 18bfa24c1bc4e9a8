#pragma once
// The fixed tuning values of the ingestion pipeline; nothing configures them.

#include <cstdint>

namespace ingestion_pipeline {

struct IngestionConfig {
    std::uint64_t retry_base_secs = 30;
    std::uint64_t retry_max_secs = 900;
    std::uint64_t store_max_attempts = 3;
    std::uint64_t store_initial_backoff_ms = 50;
    std::uint64_t store_max_backoff_ms = 800;
    std::uint64_t chunk_min_chars = 500;
    std::uint64_t chunk_max_chars = 2000;  // exclusive
    std::uint64_t chunk_insert_batch_size = 8;
    std::uint64_t entity_embedding_concurrency = 4;
    std::uint32_t retry_max_exponent = 5;
    // The enrichment request carries at most this many characters of the content's text, and at
    // most this many UTF-8 bytes (a byte-level tokenizer's bound on tokens); the chunks still
    // cover all of it. A longer text would pass the model's context window and fail every retry.
    std::uint64_t enrichment_max_chars = 60000;
};

}  // namespace ingestion_pipeline
