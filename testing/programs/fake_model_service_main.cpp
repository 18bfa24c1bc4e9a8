// Runs the fake model service until killed:
//   fake-model-service [--port P] [--slow ROUTE=MS]... [--stream-over ROUTE=MS]... [--garble ROUTE=N]...
// --slow delays each default answer of the route; --stream-over spaces the pieces of each
// streamed default answer of the route over that long; --garble sends one event that is no JSON
// after the first N pieces of each. Prints the base URL on standard output once it listens.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_model_service.hpp"

namespace {

struct RouteNumber {
    std::string route;
    long number;
};

// "ROUTE=N"
std::optional<RouteNumber> route_number(const char* text) {
    std::string_view spec = text;
    auto eq = spec.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    char* end = nullptr;
    long number = std::strtol(text + eq + 1, &end, 10);
    if (number < 0 || end == text + eq + 1 || *end != '\0') return std::nullopt;
    return RouteNumber{std::string(spec.substr(0, eq)), number};
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    std::vector<RouteNumber> slow, spread, garble;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || port > 65535) {
                std::fprintf(stderr, "fake-model-service: invalid port %s\n", argv[i]);
                return 2;
            }
        } else if ((arg == "--slow" || arg == "--stream-over" || arg == "--garble") && i + 1 < argc) {
            auto parsed = route_number(argv[++i]);
            if (!parsed) {
                std::fprintf(stderr, "fake-model-service: invalid %s %s (ROUTE=N)\n", arg.data(), argv[i]);
                return 2;
            }
            (arg == "--slow" ? slow : arg == "--stream-over" ? spread : garble).push_back(std::move(*parsed));
        } else {
            std::fprintf(stderr, "usage: fake-model-service [--port P] [--slow ROUTE=MS]... [--stream-over ROUTE=MS]... "
                                 "[--garble ROUTE=N]...\n");
            return 2;
        }
    }
    try {
        testing::FakeModelService service(static_cast<std::uint16_t>(port));
        for (const auto& [route, ms] : slow) service.slow_down(route, std::chrono::milliseconds(ms));
        for (const auto& [route, ms] : spread) service.stream_over(route, std::chrono::milliseconds(ms));
        for (const auto& [route, n] : garble) service.garble_stream_after(route, static_cast<std::size_t>(n));
        std::printf("%s\n", service.base_url().c_str());
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-model-service: %s\n", e.what());
        return 1;
    }
}
