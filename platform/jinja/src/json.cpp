/*
 * Turns a parsed nlohmann JSON tree into template Values, depth first. One template serves both
 * JSON flavours, which differ in object order: ordered_json yields members as inserted, json
 * yields them sorted by key, and the Map is filled in that order.
 */
#include "platform/jinja/json.hpp"

#include <limits>

namespace platform::jinja {

namespace {
template <class Json>
Value convert(const Json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::null: return Value::none();
        case nlohmann::json::value_t::boolean: return Value(json.template get<bool>());
        case nlohmann::json::value_t::number_integer: return Value(json.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            auto u = json.template get<std::uint64_t>();
            // Value integers are signed 64-bit. 9223372036854775807 still fits, while
            // 9223372036854775808 and above become doubles and may lose low digits, where a plain
            // cast would turn them negative.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Value(static_cast<double>(u));
            return Value(static_cast<std::int64_t>(u));
        }
        case nlohmann::json::value_t::number_float: return Value(json.template get<double>());
        case nlohmann::json::value_t::string: return Value(json.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            List items;
            items.reserve(json.size());
            for (const auto& item : json) items.push_back(convert(item));
            return Value(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            Map map;
            for (auto it = json.begin(); it != json.end(); ++it) map.insert(it.key(), convert(it.value()));
            return Value(std::move(map));
        }
        // Reached by binary and discarded values, which have no template counterpart.
        default: return Value::none();
    }
}
}  // namespace

Value from_json(const nlohmann::ordered_json& json) { return convert(json); }
Value from_json(const nlohmann::json& json) { return convert(json); }

}  // namespace platform::jinja
