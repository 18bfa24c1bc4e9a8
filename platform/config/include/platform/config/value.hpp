#pragma once
// The value tree every configuration source is read into. Each value remembers where it came
// from, so a conversion failure can name the file (or the environment) to fix.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::config {

__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

inline constexpr std::string_view kEnvironmentOrigin = "the environment";

struct Value;
struct Entry;

struct Null {
    bool operator==(const Null&) const = default;
};
using List = std::vector<Value>;
// Keys in the order the source wrote them; a key appears once (a later write replaces the value).
using Table = std::vector<Entry>;

struct Value {
    // Integers keep the width their format gave them; which one is chosen for a sign is up to the
    // parser, the 128-bit kinds only hold numbers that do not fit in 64 bits.
    using Data = std::variant<Null, bool, std::int64_t, std::uint64_t, Int128, UInt128, double,
                              std::string, List, Table>;
    Data data;
    // A file path relative to the working directory, kEnvironmentOrigin, or empty for a value
    // made up by the reader itself.
    std::string origin;

    template <class T>
    const T* get() const {
        return std::get_if<T>(&data);
    }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(data);
    }
};

struct Entry {
    std::string key;
    Value value;
};

// Byte-for-byte key comparison.
const Value* find(const Table& table, std::string_view key);
void set(Table& table, std::string key, Value value);

// Gives every value of the tree (the root included) this origin.
void set_origin(Value& value, const std::string& origin);

}  // namespace platform::config
