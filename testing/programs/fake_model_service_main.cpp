// Runs the fake model service until killed: fake-model-service [--port P] [--slow ROUTE=MS]...
// Prints the base URL on standard output once it listens.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fake_model_service.hpp"

int main(int argc, char** argv) {
    unsigned long port = 0;
    std::vector<std::pair<std::string, long>> slow;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || port > 65535) {
                std::fprintf(stderr, "fake-model-service: invalid port %s\n", argv[i]);
                return 2;
            }
        } else if (arg == "--slow" && i + 1 < argc) {
            std::string_view spec = argv[++i];
            auto eq = spec.find('=');
            char* end = nullptr;
            long ms = eq == std::string_view::npos ? -1 : std::strtol(argv[i] + eq + 1, &end, 10);
            if (ms < 0 || *end != '\0') {
                std::fprintf(stderr, "fake-model-service: invalid --slow %s (ROUTE=MS)\n", argv[i]);
                return 2;
            }
            slow.emplace_back(std::string(spec.substr(0, eq)), ms);
        } else {
            std::fprintf(stderr, "usage: fake-model-service [--port P] [--slow ROUTE=MS]...\n");
            return 2;
        }
    }
    try {
        testing::FakeModelService service(static_cast<std::uint16_t>(port));
        for (const auto& [route, ms] : slow) service.slow_down(route, std::chrono::milliseconds(ms));
        std::printf("%s\n", service.base_url().c_str());
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-model-service: %s\n", e.what());
        return 1;
    }
}
