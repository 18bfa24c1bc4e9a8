/*
 * Converts database values to JSON and back, each direction calling itself for the items of arrays
 * and objects. The way out loses types: datetimes, uuids, durations, decimals and tables become
 * plain strings, and a record id becomes an object. from_json does not guess them back, so a round
 * trip yields strings and objects in their place.
 */
#include "platform/surreal/json.hpp"

#include <cmath>

namespace platform::surreal {

nlohmann::ordered_json to_json(const Value& value) {
    using J = nlohmann::ordered_json;
    return value.visit(
        [](const auto& v) -> J {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, None> || std::is_same_v<T, Null>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no NaN or infinity, so both become null.
                return std::isfinite(v) ? J(v) : J(nullptr);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                J out = J::array();
                // Read as unsigned so that byte 0xFF becomes 255, not -1. Coming back, this is an
                // Array of numbers, not Bytes.
                for (unsigned char c : v.data) out.push_back(c);
                return out;
            } else if constexpr (std::is_same_v<T, Array>) {
                J out = J::array();
                for (const auto& item : v) out.push_back(to_json(item));
                return out;
            } else if constexpr (std::is_same_v<T, Object>) {
                J out = J::object();
                for (const auto& [k, item] : v) {
                    // A none field is left out while a null one stays; in an array none becomes
                    // null, so later items keep their positions.
                    if (!item.is_none()) out[k] = to_json(item);
                }
                return out;
            } else if constexpr (std::is_same_v<T, RecordId>) {
                // The key is a value of its own and keeps its JSON type: table person with key 1
                // gives {"tb":"person","id":1}.
                return J{{"tb", v.table}, {"id", to_json(*v.key)}};
            } else if constexpr (std::is_same_v<T, Datetime>) {
                return v.to_rfc3339();
            } else if constexpr (std::is_same_v<T, Uuid> || std::is_same_v<T, Duration>) {
                return v.to_string();
            } else if constexpr (std::is_same_v<T, Decimal>) {
                // Kept as text, since a double could lose digits.
                return v.text;
            } else if constexpr (std::is_same_v<T, Table>) {
                return v.name;
            } else {
                static_assert(std::is_same_v<T, Tagged>);
                // The tag is dropped; only the value inside it survives.
                return to_json(*v.value);
            }
        });
}

Value from_json(const nlohmann::ordered_json& json) {
    using J = nlohmann::ordered_json;
    switch (json.type()) {
        case J::value_t::null: return Value::null();
        case J::value_t::boolean: return json.get<bool>();
        case J::value_t::number_integer: return json.get<std::int64_t>();
        // The JSON parser stores non-negative integers as unsigned, so 5 lands here and -5 in the
        // case above.
        case J::value_t::number_unsigned: return json.get<std::uint64_t>();
        case J::value_t::number_float: return json.get<double>();
        case J::value_t::string: return json.get_ref<const std::string&>();
        case J::value_t::array: {
            Array out;
            out.reserve(json.size());
            for (const auto& item : json) out.push_back(from_json(item));
            return out;
        }
        case J::value_t::object: {
            Object out;
            out.reserve(json.size());
            for (const auto& [k, item] : json.items()) out.append(k, from_json(item));
            return out;
        }
        case J::value_t::binary: {
            const auto& bin = json.get_binary();
            return Bytes{std::string(bin.begin(), bin.end())};
        }
        case J::value_t::discarded: break;
    }
    // A discarded value, the mark of a failed parse that did not throw, becomes none rather than
    // null.
    return Value::none();
}

}  // namespace platform::surreal
