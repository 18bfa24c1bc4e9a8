/*
 * Writes a JSON value as debug text of limited length. DebugWriter walks the value recursively and
 * appends to one string, and the flag cut_, once set by full() or quoted_prefix, stops further
 * elements and makes finish() add the "...". The budget is checked before a piece is written, so
 * the result can run somewhat past it.
 */
#include "value_debug_text.hpp"

#include <string_view>

namespace json_stream_parser {
namespace {

using nlohmann::ordered_json;

// Quotes at most `limit` bytes of `text`, cut at a character boundary.
std::string quoted_prefix(std::string_view text, std::size_t limit, bool& cut) {
    if (text.size() > limit) {
        // Steps back from a continuation byte so that no character is split: for "aé" (bytes 61 C3
        // A9) and limit 2, end moves from 2 to 1 and "a" is left.
        std::size_t end = limit;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text = text.substr(0, end);
        cut = true;
    }
    // With the replace handler, invalid UTF-8 becomes a replacement character; the default handler
    // would throw.
    return ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

class DebugWriter {
public:
    explicit DebugWriter(std::size_t budget) : budget_(budget) {}

    void write(const ordered_json& value) {
        // This check also bounds the recursion: an array level adds the seven bytes of "Array ["
        // before going deeper, so a budget of 256 ends the descent after 37 levels.
        if (full()) return;
        switch (value.type()) {
        case ordered_json::value_t::null: out_ += "Null"; break;
        case ordered_json::value_t::boolean: out_ += value.get<bool>() ? "Bool(true)" : "Bool(false)"; break;
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned:
        case ordered_json::value_t::number_float: out_ += "Number(" + value.dump() + ')'; break;
        case ordered_json::value_t::string:
            out_ += "String(" + quoted(value.get_ref<const std::string&>()) + ')';
            break;
        case ordered_json::value_t::array: write_array(value); break;
        case ordered_json::value_t::object: write_object(value); break;
        case ordered_json::value_t::binary: out_ += "Binary"; break;
        case ordered_json::value_t::discarded: out_ += "Discarded"; break;
        }
    }

    std::string finish() && {
        if (cut_) out_ += "...";
        return std::move(out_);
    }

private:
    bool full() {
        if (out_.size() >= budget_) cut_ = true;
        return cut_;
    }

    std::string quoted(std::string_view text) {
        // The separator ", " can push the text past the budget after full() was asked, say from
        // 255 to 257 of 256; the plain subtraction would then wrap to a huge limit.
        return quoted_prefix(text, budget_ > out_.size() ? budget_ - out_.size() : 0, cut_);
    }

    void write_array(const ordered_json& value) {
        out_ += "Array [";
        bool first = true;
        for (const auto& element : value) {
            if (full()) return;
            if (!first) out_ += ", ";
            first = false;
            write(element);
        }
        out_ += ']';
    }

    void write_object(const ordered_json& value) {
        out_ += "Object {";
        bool first = true;
        for (const auto& member : value.items()) {
            if (full()) return;
            if (!first) out_ += ", ";
            first = false;
            out_ += quoted(member.key()) + ": ";
            write(member.value());
        }
        out_ += '}';
    }

    std::size_t budget_;
    std::string out_;
    bool cut_ = false;
};

}  // namespace

std::string value_debug_text(const ordered_json& value, std::size_t budget) {
    DebugWriter writer(budget);
    writer.write(value);
    return std::move(writer).finish();
}

}  // namespace json_stream_parser
