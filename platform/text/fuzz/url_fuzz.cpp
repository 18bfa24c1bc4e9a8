// Arbitrary text as a URL, alone and against a base. What parses must serialise to a URL that
// parses again to the same serialisation.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/text/url.hpp"

namespace {

void check_round_trip(const platform::text::Url& url) {
    const auto href = url.href();
    auto again = platform::text::Url::parse(href);
    if (!again || again->href() != href) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using platform::text::Url;
    static const Url base = *Url::parse("https://user@example.com:8080/a/b/c?q=1#f");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto url = Url::parse(input)) check_round_trip(*url);
    if (auto url = Url::parse(input, base)) check_round_trip(*url);
    return 0;
}
