#pragma once
// Incremental reader of a server-sent event stream: fed the body in pieces cut anywhere, it
// hands out each event once its closing blank line has arrived.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::openai {

struct SseEvent {
    std::string event;  // empty for the default "message"
    std::string data;   // the data lines joined by "\n"
};

class SseParser {
public:
    // Events longer than this are refused rather than buffered without end.
    static constexpr std::size_t kMaxEventBytes = 8 * 1024 * 1024;

    // The events completed by this piece, in order. After overflowed() turns true nothing more
    // is parsed.
    std::vector<SseEvent> feed(std::string_view piece);

    bool overflowed() const { return overflowed_; }

private:
    void end_line(std::vector<SseEvent>& out);

    std::string line_;
    std::string data_;
    std::string event_;
    bool has_data_ = false;
    bool pending_cr_ = false;
    bool at_start_ = true;
    bool overflowed_ = false;
};

}  // namespace platform::openai
