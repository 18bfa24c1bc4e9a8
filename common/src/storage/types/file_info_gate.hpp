#pragma once
// Lets one upload at a time through for each (user, digest) in this process. The unique index of
// the file table is the rule, but the engine does not refuse every one of two concurrent creates
// with the same key, and the files of one submission are stored concurrently.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace common::storage::types {

namespace asio = boost::asio;

class DigestGate {
public:
    // Held while the upload looks up, writes and records; leaving hands the gate to the next
    // upload of the same key, in arrival order.
    class Pass {
    public:
        Pass(DigestGate* gate, std::string key) : gate_(gate), key_(std::move(key)) {}
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), key_(std::move(other.key_)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (gate_) gate_->leave(key_);
        }

    private:
        DigestGate* gate_;
        std::string key_;
    };

    // The gate of the whole process.
    static DigestGate& shared();

    asio::awaitable<Pass> enter(std::string key);

private:
    void leave(const std::string& key);

    std::mutex mutex_;
    // A key is present while a pass for it is held; its queue resumes the uploads waiting for it.
    std::unordered_map<std::string, std::deque<std::move_only_function<void()>>> held_;
};

}  // namespace common::storage::types
