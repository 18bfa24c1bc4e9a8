// Runs the fake model service until killed: fake-model-service [--port P]
// Prints the base URL on standard output once it listens.

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "testing/fake_model_service.hpp"

int main(int argc, char** argv) {
    unsigned long port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || port > 65535) {
                std::fprintf(stderr, "fake-model-service: invalid port %s\n", argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: fake-model-service [--port P]\n");
            return 2;
        }
    }
    try {
        testing::FakeModelService service(static_cast<std::uint16_t>(port));
        std::printf("%s\n", service.base_url().c_str());
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-model-service: %s\n", e.what());
        return 1;
    }
}
