#pragma once
// One row of the table that scripts/bench ends with, printed on standard output as a line of
// tab-separated fields: BENCH-ROW, measure, ours, reference, ratio, goal, met. A field without a
// value is "-" (no reference to compare with, or no goal).

#include <cstdio>
#include <string>

inline std::string bench_fixed(double value, int digits = 2) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

inline void bench_row(const std::string& measure, const std::string& ours, const std::string& reference,
                      const std::string& ratio, const std::string& goal, const std::string& met) {
    auto field = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    std::printf("BENCH-ROW\t%s\t%s\t%s\t%s\t%s\t%s\n", field(measure).c_str(), field(ours).c_str(),
                field(reference).c_str(), field(ratio).c_str(), field(goal).c_str(), field(met).c_str());
    std::fflush(stdout);
}
