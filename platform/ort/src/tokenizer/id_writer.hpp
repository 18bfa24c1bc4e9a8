#pragma once
// Appends ids to a buffer without a capacity check per id: the buffer is grown ahead in steps and
// cut to the ids written when the writer goes. Most words give one to three ids, and a check and
// a size update for each cost more than copying them.

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace platform::ort::tokenizer {

// Leaves the elements a resize adds as they are: a buffer kept across calls is grown once, and
// each call writes every element it keeps.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using IdBuffer = std::vector<std::int64_t, UninitialisedAllocator<std::int64_t>>;

class IdWriter {
public:
    explicit IdWriter(IdBuffer& into) : into_(into), size_(into.size()) {}
    IdWriter(const IdWriter&) = delete;
    IdWriter& operator=(const IdWriter&) = delete;
    ~IdWriter() { into_.resize(size_); }

    std::size_t size() const { return size_; }
    // The ids written from `start` on, valid until the next write.
    std::span<const std::int64_t> since(std::size_t start) const {
        return std::span<const std::int64_t>(into_.data() + start, size_ - start);
    }

    [[gnu::always_inline]] void push(std::int64_t id) {
        if (size_ == into_.size()) grow(1);
        into_.data()[size_++] = id;
    }
    template <class Id>
    [[gnu::always_inline]] void append(const Id* from, std::size_t count) {
        if (size_ + count > into_.size()) grow(count);
        std::int64_t* to = into_.data() + size_;
        for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<std::int64_t>(from[i]);
        size_ += count;
    }

private:
    void grow(std::size_t at_least) { into_.resize(std::max<std::size_t>(into_.size() * 2, size_ + at_least + 256)); }

    IdBuffer& into_;
    std::size_t size_;
};

}  // namespace platform::ort::tokenizer
