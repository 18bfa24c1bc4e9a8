// Runs the fake model service until killed:
//   fake-model-service [--port P] [--slow ROUTE=MS]... [--stream-over ROUTE=MS]...
// --slow delays each default answer of the route; --stream-over spaces the pieces of each
// streamed default answer of the route over that long. Prints the base URL on standard output
// once it listens.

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

struct RouteTime {
    std::string route;
    std::chrono::milliseconds ms;
};

// "ROUTE=MS"
std::optional<RouteTime> route_time(const char* text) {
    std::string_view spec = text;
    auto eq = spec.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    char* end = nullptr;
    long ms = std::strtol(text + eq + 1, &end, 10);
    if (ms < 0 || end == text + eq + 1 || *end != '\0') return std::nullopt;
    return RouteTime{std::string(spec.substr(0, eq)), std::chrono::milliseconds(ms)};
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    std::vector<RouteTime> slow, spread;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || port > 65535) {
                std::fprintf(stderr, "fake-model-service: invalid port %s\n", argv[i]);
                return 2;
            }
        } else if ((arg == "--slow" || arg == "--stream-over") && i + 1 < argc) {
            auto parsed = route_time(argv[++i]);
            if (!parsed) {
                std::fprintf(stderr, "fake-model-service: invalid %s %s (ROUTE=MS)\n", arg.data(), argv[i]);
                return 2;
            }
            (arg == "--slow" ? slow : spread).push_back(std::move(*parsed));
        } else {
            std::fprintf(stderr, "usage: fake-model-service [--port P] [--slow ROUTE=MS]... [--stream-over ROUTE=MS]...\n");
            return 2;
        }
    }
    try {
        testing::FakeModelService service(static_cast<std::uint16_t>(port));
        for (const auto& [route, ms] : slow) service.slow_down(route, ms);
        for (const auto& [route, ms] : spread) service.stream_over(route, ms);
        std::printf("%s\n", service.base_url().c_str());
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-model-service: %s\n", e.what());
        return 1;
    }
}
