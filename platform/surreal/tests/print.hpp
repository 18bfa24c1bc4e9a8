#pragma once
// Readable test failures: values in SurrealQL notation, cut short.

#include <ostream>

#include "platform/surreal/value.hpp"

namespace platform::surreal {

inline void PrintTo(const Value& value, std::ostream* os) {
    std::string text = to_surql(value);
    if (text.size() > 300) text = text.substr(0, 300) + "…";
    *os << text;
}

}  // namespace platform::surreal
