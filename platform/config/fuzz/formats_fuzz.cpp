// Arbitrary text as a configuration file, in the format the input's first byte chooses. A
// refusal names line and column; it never quotes the file, which may hold a password.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/config/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using platform::config::Format;
    if (size == 0) return 0;
    static constexpr Format kFormats[] = {Format::Toml, Format::Json, Format::Yaml,
                                          Format::Ini,  Format::Ron,  Format::Json5};
    const Format format = kFormats[data[0] % std::size(kFormats)];
    (void)platform::config::parse_document(format, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
