#pragma once
// A rerank engine for tests: answers from a queue of scripted score lists (else scores every
// document by its length, or by its position), and records what it was asked and on which thread.

#include <deque>
#include <mutex>
#include <thread>

#include "composite_retrieval/reranking/engine.hpp"

namespace composite_retrieval::reranking::testing {

class ScriptedEngine : public RerankEngine {
public:
    explicit ScriptedEngine(std::size_t n = 0) : number(n) {}

    std::expected<std::vector<float>, std::string> score(std::string_view query,
                                                         std::span<const std::string> documents) override {
        std::lock_guard lock(mutex);
        queries.emplace_back(query);
        asked.emplace_back(documents.begin(), documents.end());
        threads.push_back(std::this_thread::get_id());
        if (!next.empty()) {
            auto answer = std::move(next.front());
            next.pop_front();
            return answer;
        }
        std::vector<float> scores;
        for (std::size_t i = 0; i < documents.size(); ++i)
            scores.push_back(by_position ? static_cast<float>(i) : static_cast<float>(documents[i].size()));
        return scores;
    }

    std::size_t number;
    bool by_position = false;  // score each document by its position: the order reversed
    std::mutex mutex;
    std::deque<std::expected<std::vector<float>, std::string>> next;
    std::vector<std::string> queries;
    std::vector<std::vector<std::string>> asked;
    std::vector<std::thread::id> threads;
};

}  // namespace composite_retrieval::reranking::testing
