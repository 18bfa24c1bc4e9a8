/*
 * Splits a byte stream into server-sent events, whatever the sizes of the pieces it arrives in.
 * feed gathers characters in line_ and calls end_line at a line break; end_line adds fields to
 * data_ and event_, and a blank line hands the event out. This state survives between feed calls,
 * so an event whose blank line has not come yet is held back.
 */
#include "platform/openai/sse.hpp"

namespace platform::openai {

std::vector<SseEvent> SseParser::feed(std::string_view piece) {
    std::vector<SseEvent> out;
    if (overflowed_) return out;
    if (at_start_ && !piece.empty()) {
        // A byte-order mark may open the stream, and may itself arrive cut in pieces.
        static constexpr std::string_view kBom = "\xEF\xBB\xBF";
        line_ += piece;
        if (line_.size() < kBom.size() && kBom.starts_with(line_)) return out;
        // Cleared before the recursive call, which would otherwise take this branch again.
        at_start_ = false;
        std::string head = std::move(line_);
        line_.clear();
        std::string_view rest = head;
        if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
        auto events = feed(rest);
        return events;
    }
    for (char c : piece) {
        if (pending_cr_) {
            // The CR has already ended the line, so the LF of a CRLF is dropped, even when it
            // opens the next piece.
            pending_cr_ = false;
            if (c == '\n') continue;
        }
        if (c == '\r') {
            pending_cr_ = true;
            end_line(out);
        } else if (c == '\n') {
            end_line(out);
        } else {
            line_ += c;
        }
        if (line_.size() + data_.size() > kMaxEventBytes) {
            // This is final: later calls return nothing, but events completed earlier in this
            // piece still go out.
            overflowed_ = true;
            return out;
        }
    }
    return out;
}

void SseParser::end_line(std::vector<SseEvent>& out) {
    if (line_.empty()) {
        // The flag decides, not the text: an empty "data:" line still yields an event, and an
        // "event:" line alone yields none.
        if (has_data_) out.push_back({std::move(event_), std::move(data_)});
        data_.clear();
        event_.clear();
        has_data_ = false;
        return;
    }
    std::string_view line = line_;
    if (line.front() == ':') {
        line_.clear();
        return;
    }
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
        // Two data lines "a" and "b" become "a\nb".
        if (has_data_) data_ += '\n';
        data_ += value;
        has_data_ = true;
    } else if (field == "event") {
        event_ = value;
    }
    line_.clear();
}

}  // namespace platform::openai
