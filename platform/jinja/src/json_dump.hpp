#pragma once
// Python's json.dumps(value, sort_keys=True) as Jinja2's tojson uses it: ASCII only, ", " and
// ": " between items, and < > & ' written as \u escapes so the text is safe inside HTML.

#include <string>

#include "platform/jinja/value.hpp"

namespace platform::jinja {

CallResult<std::string> dump_json_html_safe(const Value& value, int indent);

}  // namespace platform::jinja
