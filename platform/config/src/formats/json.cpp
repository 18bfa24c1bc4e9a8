// JSON through nlohmann's SAX reader, so keys keep their order and the tree is built directly.
// nlohmann's message ends in "last read: '<source text>'"; that piece is removed.

#include <nlohmann/json.hpp>

#include "formats/parsers.hpp"

namespace platform::config {

namespace {

// Where the container that is one too deep opens (strings skipped).
std::size_t offset_of_depth(std::string_view text, std::size_t depth) {
    // Counts open brackets outside strings and returns the offset of the first one that lifts the
    // count above `depth`. With depth 1 and the text "[[", the second bracket makes the count 2,
    // so the result is 1.
    std::size_t open = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++open > depth) return i;
        } else if (c == ']' || c == '}') {
            --open;
        }
    }
    return text.size();
}

// sax_parse calls these handlers in document order, and a handler that returns false stops the
// parse. Scalars go straight to add(); a container waits on the stack until its end event, then
// goes through add() as well.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(std::string_view text) : text_(text) {}

    bool null() override { return add(Value{}); }
    bool boolean(bool v) override { return add(Value{v, {}}); }
    // nlohmann reports negative integers here and the others through number_unsigned.
    bool number_integer(number_integer_t v) override { return add(Value{std::int64_t{v}, {}}); }
    bool number_unsigned(number_unsigned_t v) override { return add(Value{std::uint64_t{v}, {}}); }
    bool number_float(number_float_t v, const string_t&) override { return add(Value{v, {}}); }
    bool string(string_t& v) override { return add(Value{std::move(v), {}}); }
    bool binary(binary_t&) override { return add(Value{}); }
    bool start_object(std::size_t) override { return open(Value{Table{}, {}}); }
    // The key waits in the slot of the innermost object until add() receives the value that
    // belongs to it.
    bool key(string_t& v) override {
        keys_.back() = std::move(v);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value{List{}, {}}); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& ex) override {
        message_ = ex.what();
        constexpr std::string_view kParseError = "[json.exception.parse_error.";
        if (!message_.starts_with(kParseError)) {
            // Other failures ("number overflow parsing '<number>'") quote the token and give no
            // place; say where it starts and what is wrong instead.
            auto start = position >= last_token.size() ? position - last_token.size() : 0;
            // For "[1,1e999]" the position is 8 and the token has five characters, so the start is
            // offset 3, which is column 4.
            auto at = position_at(text_, start);
            message_ = parse_failure("JSON", at.line, at.column, ex.id == 406 ? "number out of range" : "invalid value");
            return false;
        }
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> "parse error at ..."
        if (auto bracket = message_.find("] "); bracket != std::string::npos) message_.erase(0, bracket + 2);
        auto echo = "; last read: '" + last_token + "'";
        // Only the echoed piece is cut, so text after it, such as what was expected, stays in the
        // message.
        if (auto at = message_.find(echo); at != std::string::npos) message_.erase(at, echo.size());
        message_ = "JSON " + message_;
        return false;
    }

    Value take_root() { return std::move(root_); }
    const std::string& message() const { return message_; }

private:
    // Stores a finished value in the innermost open container, or as the root when none is open.
    bool add(Value value) {
        if (stack_.empty()) {
            root_ = std::move(value);
        } else if (auto* table = std::get_if<Table>(&stack_.back().data)) {
            set(*table, keys_.back(), std::move(value));
        } else {
            // open() is only given a Table or a List, so what is not a Table here must be a List.
            std::get<List>(stack_.back().data).push_back(std::move(value));
        }
        return true;
    }
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            // Start events carry no offset, so the text is scanned again to find the bracket.
            auto at = position_at(text_, offset_of_depth(text_, kMaxDepth));
            message_ = parse_failure("JSON", at.line, at.column,
                                     "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
            return false;
        }
        stack_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        // The container must leave the stack before add() runs, or it would be added to itself and
        // not to its parent.
        Value done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return add(std::move(done));
    }

    std::string_view text_;
    std::vector<Value> stack_;
    // Parallel to stack_: lists get an unused slot too, so back() of both refers to the same
    // container.
    std::vector<std::string> keys_;
    Value root_;
    std::string message_;
};

}  // namespace

ParseResult parse_json(std::string_view text) {
    TreeBuilder builder(text);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (!ok) {
        // The general text covers a failure that left no message in the builder.
        return std::unexpected(builder.message().empty() ? std::string("JSON parse error") : builder.message());
    }
    return builder.take_root();
}

}  // namespace platform::config
