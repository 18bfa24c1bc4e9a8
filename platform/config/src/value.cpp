/*
 * Treats a table as a sequence of entries searched from the front, so entries keep insertion order
 * and each lookup or insertion costs time linear in the table's size.
 */
#include "platform/config/value.hpp"

#include <algorithm>

namespace platform::config {

const Value* find(const Table& table, std::string_view key) {
    auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.key == key; });
    return it == table.end() ? nullptr : &it->value;
}

void set(Table& table, std::string key, Value value) {
    auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.key == key; });
    if (it != table.end()) {
        // A repeated key keeps its first position but takes the last value: a=1, b=2, a=3 gives
        // a=3, b=2.
        it->value = std::move(value);
    } else {
        table.push_back({std::move(key), std::move(value)});
    }
}

// Overwrites the origin of the value and of everything nested in it.
void set_origin(Value& value, const std::string& origin) {
    value.origin = origin;
    if (auto* list = std::get_if<List>(&value.data)) {
        for (auto& item : *list) set_origin(item, origin);
    } else if (auto* table = std::get_if<Table>(&value.data)) {
        for (auto& entry : *table) set_origin(entry.value, origin);
    }
}

}  // namespace platform::config
