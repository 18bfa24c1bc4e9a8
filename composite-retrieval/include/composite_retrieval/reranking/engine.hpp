#pragma once
// The interface of one local reranking engine (a cross-encoder with its tokenizer). The pool
// calls an engine only on its own blocking threads and never concurrently: each engine sits
// behind its own lock, so an implementation needs no locking of its own and may take as long
// as the model run takes.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace composite_retrieval::reranking {

class RerankEngine {
public:
    virtual ~RerankEngine() = default;

    // The relevance of every (query, document) pair: one raw score per document, in document
    // order (any range, higher is more relevant); or the runner's error text. The pool sorts.
    virtual std::expected<std::vector<float>, std::string> score(std::string_view query,
                                                                 std::span<const std::string> documents) = 0;
};

}  // namespace composite_retrieval::reranking
