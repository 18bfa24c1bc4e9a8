#pragma once
// A borrowed view of a wrapped failure: its display and debug texts and the failure itself.

#include <string>
#include <typeinfo>
#include <type_traits>

namespace common::error {

// A borrowed view of a wrapped failure (valid while the error holding it lives).
class ErrorRef {
public:
    template <class E>
    explicit ErrorRef(const E& error)
        : object_(&error), type_(&typeid(E)), display_(&display_of<E>), debug_(&debug_of<E>) {}

    std::string display() const { return display_(object_); }
    std::string debug() const { return debug_(object_); }

    // The failure itself when it is an E.
    template <class E>
    const E* get() const {
        return *type_ == typeid(E) ? static_cast<const E*>(object_) : nullptr;
    }

private:
    template <class E>
    static std::string display_of(const void* error) {
        if constexpr (std::is_same_v<E, std::string>) return *static_cast<const std::string*>(error);
        else return std::string(static_cast<const E*>(error)->display());
    }
    template <class E>
    static std::string debug_of(const void* error) {
        if constexpr (std::is_same_v<E, std::string>) return quote_text(*static_cast<const std::string*>(error));
        else return static_cast<const E*>(error)->debug();
    }
    static std::string quote_text(const std::string& text);

    const void* object_;
    const std::type_info* type_;
    std::string (*display_)(const void*);
    std::string (*debug_)(const void*);
};

}  // namespace common::error
