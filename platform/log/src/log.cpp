#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace platform::log {
namespace {

// Until the subscriber is installed only errors pass.
Level g_max = Level::Error;

constexpr std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "ERROR";
}

}  // namespace

void init_from_env() {}

bool enabled(Level level, std::string_view) { return level <= g_max; }

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto day = std::chrono::floor<std::chrono::days>(now);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss hms{now - day};
    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", int(ymd.year()),
                                   unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                   hms.minutes().count(), hms.seconds().count(), hms.subseconds().count(),
                                   level_name(level), target, message);
    for (const auto& f : fields) {
        line += fmt::format(" {}=", f.name);
        std::visit([&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) line += fmt::format("\"{}\"", v);
            else line += fmt::format("{}", v);
        }, f.value);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace platform::log
