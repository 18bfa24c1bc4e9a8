// Arbitrary text as a page template: parsed, and when it parses, rendered with a small context
// (escaping on, as for .html pages). Refusals are errors, never crashes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/jinja/environment.hpp"
#include "platform/jinja/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::jinja;
    static const Value context = from_json(nlohmann::ordered_json::parse(
        R"({"user": {"name": "<a&b>", "tags": ["x", "y"]}, "items": [1, 2.5, null, true, "s"], "n": 3})"));
    Environment env;
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    if (!env.add_template("page.html", source)) return 0;
    (void)env.render("page.html", context);
    return 0;
}
