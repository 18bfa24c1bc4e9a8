#pragma once
// Typed values attached to a request or a response: at most one value per type. Layers use them
// to hand things to handlers (the signed-in user, the router state) and handlers to hand things
// back to layers (a response that a later layer renders).

#include <any>
#include <optional>
#include <utility>
#include <vector>

namespace platform::http {

class Extensions {
public:
    // Stores the value, replacing an earlier value of the same type.
    template <class T>
    void insert(T value) {
        if (auto* slot = find_slot<T>()) *slot = std::move(value);
        else values_.emplace_back(std::in_place_type<T>, std::move(value));
    }

    template <class T>
    T* get() {
        auto* slot = find_slot<T>();
        return slot ? std::any_cast<T>(slot) : nullptr;
    }
    template <class T>
    const T* get() const {
        return const_cast<Extensions*>(this)->get<T>();
    }

    // Takes the value out, leaving none of its type behind.
    template <class T>
    std::optional<T> remove() {
        for (auto it = values_.begin(); it != values_.end(); ++it) {
            if (it->type() == typeid(T)) {
                std::optional<T> taken(std::move(*std::any_cast<T>(&*it)));
                values_.erase(it);
                return taken;
            }
        }
        return std::nullopt;
    }

private:
    template <class T>
    std::any* find_slot() {
        for (auto& value : values_)
            if (value.type() == typeid(T)) return &value;
        return nullptr;
    }

    // A handful of values per request at most, so a scan beats a hash map.
    std::vector<std::any> values_;
};

}  // namespace platform::http
