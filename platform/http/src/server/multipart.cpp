// multipart/form-data as it arrives: the body pieces are scanned for the delimiter line
// ("\r\n--" and the boundary); part data before it goes to the part's sink at once, except for a
// tail short enough to be the start of a delimiter split across two pieces.

#include "platform/http/server/multipart.hpp"

#include <algorithm>

#include "header_text.hpp"
#include "percent.hpp"

namespace platform::http {
namespace {

// A part head larger than this is refused: heads are small, and it bounds what is buffered.
constexpr std::size_t kHeadLimit = 16 * 1024;

using header_text::iequals;
using header_text::trim;

// The one answer multipart_boundary gives for a missing Content-Type, another media type and an
// unusable boundary alike, so a client can't tell these cases apart.
Response malformed_request() {
    return Response::text(beast_http::status::bad_request,
                          "request is malformed (Invalid `boundary` for `multipart/form-data` request)");
}

// The caller picks the status: 400 when the sent bytes are wrong, 413 when they are too many, 500
// when the body could not be read.
Response malformed_body(beast_http::status status, std::string_view reason) {
    return Response::text(status, "request body is malformed (" + std::string(reason) + ")");
}

// The parameters after the first ";" of a header value: name=token or name="quoted".
struct Parameter {
    // Lower-cased by parameters_of, so readers compare it with plain ==.
    std::string name;
    // Keeps its case; quotes are removed and backslash escapes resolved.
    std::string value;
};

// Walks the text after the first ";" one parameter at a time. `form-data; name="a;b";
// filename=x.txt` gives name with the value a;b and filename with x.txt, because a ";" inside
// quotes does not end a value. Repeated names are all kept, in their order; a value without any
// ";" gives an empty list.
std::vector<Parameter> parameters_of(std::string_view value) {
    std::vector<Parameter> found;
    auto semicolon = value.find(';');
    if (semicolon == std::string_view::npos) return found;
    std::string_view rest = value.substr(semicolon + 1);
    while (!rest.empty()) {
        rest = trim(rest);
        auto eq = rest.find('=');
        auto next = rest.find(';');
        // A piece with no "=" before its ";" is no parameter and is skipped. With neither sign
        // left, which includes a rest that was only blanks, the walk ends.
        if (eq == std::string_view::npos || (next != std::string_view::npos && next < eq)) {
            if (next == std::string_view::npos) break;
            rest.remove_prefix(next + 1);
            continue;
        }
        Parameter parameter{std::string(trim(rest.substr(0, eq))), {}};
        rest.remove_prefix(eq + 1);
        rest = trim(rest);
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                // A backslash takes the next character literally, so \" does not close the value:
                // "a\"b" reads as a"b.
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                parameter.value += rest[i];
            }
            // When the closing quote is missing, i stops at rest.size() and i + 1 would lie past
            // the end, which remove_prefix does not allow; std::min caps it. The value is then all
            // the text that was left.
            rest.remove_prefix(std::min(rest.size(), i + 1));
            // Anything between the closing quote and the next ";" is dropped.
            auto after = rest.find(';');
            rest = after == std::string_view::npos ? std::string_view() : rest.substr(after + 1);
        } else {
            auto end = rest.find(';');
            parameter.value = std::string(trim(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        for (auto& c : parameter.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        found.push_back(std::move(parameter));
    }
    return found;
}

// The head lines of one part (without the blank line that ends them).
std::expected<PartHead, std::string> parse_head(std::string_view block) {
    // An empty block is valid and gives a head with nothing set, which is how a part without
    // header lines arrives from State::Head. When a line or parameter is repeated, the later one
    // overwrites content_type, name or file_name.
    PartHead head;
    while (!block.empty()) {
        auto end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        if (line.empty()) continue;
        auto colon = line.find(':');
        // A line with no colon, or with nothing before it, fails the whole head, and feed turns
        // that into a 400.
        if (colon == std::string_view::npos || colon == 0) return std::unexpected("invalid part header");
        auto name = line.substr(0, colon);
        auto value = trim(line.substr(colon + 1));
        head.headers.insert(name, value);
        if (iequals(name, "Content-Type")) head.content_type = std::string(value);
        if (iequals(name, "Content-Disposition")) {
            for (auto& parameter : parameters_of(value)) {
                if (parameter.name == "name") head.name = std::move(parameter.value);
                else if (parameter.name == "filename") head.file_name = std::move(parameter.value);
            }
        }
    }
    return head;
}

// Discards a part's data.
class DiscardSink final : public PartSink {
public:
    // Reports success, as an error here would end the reading of the whole body and not just of
    // the unwanted part.
    asio::awaitable<std::expected<void, Response>> write(std::string_view) override { co_return std::expected<void, Response>{}; }
    asio::awaitable<std::expected<void, Response>> finish() override { co_return std::expected<void, Response>{}; }
};

// The reader's state between body pieces.
class MultipartReader {
public:
    MultipartReader(std::string boundary, const PartSinkFor& sink_for)
        : delimiter_("\r\n--" + boundary), sink_for_(sink_for) {
        // The first delimiter may open the body without a line break before it.
        buffer_ = "\r\n";
    }

    // Consumes what it can of the buffered bytes after `piece` is added.
    asio::awaitable<std::expected<void, Response>> feed(std::string_view piece) {
        // Pieces may be cut anywhere, even inside a delimiter or a head, so each state works on
        // the joined buffer. A state either consumes bytes and loops on to the next one, or
        // returns to wait for more input. After an error the reader must not be fed again.
        buffer_.append(piece);
        for (;;) {
            switch (state_) {
            case State::Preamble: {
                auto at = buffer_.find(delimiter_);
                if (at == std::string::npos) {
                    keep_tail();
                    co_return ok();
                }
                buffer_.erase(0, at + delimiter_.size());
                state_ = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter: {
                // Two bytes are needed to tell the closing "--" from the line break of a further
                // part.
                if (buffer_.size() < 2) co_return ok();
                if (buffer_.starts_with("--")) {
                    // The closing delimiter: whatever follows it is an epilogue, and is thrown
                    // away here and in State::Done.
                    state_ = State::Done;
                    buffer_.clear();
                    co_return ok();
                }
                // Transport padding (blanks) may follow the boundary before its line break.
                auto end = buffer_.find("\r\n");
                if (end == std::string::npos) {
                    std::string_view waiting = buffer_;
                    // A last "\r" may be half of a line break split across two pieces, so it does
                    // not count as text on the line.
                    if (waiting.ends_with('\r')) waiting.remove_suffix(1);
                    if (buffer_.size() > kHeadLimit || !trim(waiting).empty()) co_return bad("invalid boundary line");
                    co_return ok();
                }
                // Only blanks may stand here. This also catches a longer word that merely begins
                // with the boundary: with boundary "ab", a line "--abc" leaves "c" and is refused.
                if (!trim(std::string_view(buffer_).substr(0, end)).empty()) co_return bad("invalid boundary line");
                buffer_.erase(0, end + 2);
                state_ = State::Head;
                break;
            }
            case State::Head: {
                std::string_view view = buffer_;
                // A part without headers has its blank line at once, and there is no "\r\n\r\n" of
                // its own to find; searching for one would run on into the part's data.
                std::size_t end = view.starts_with("\r\n") ? 0 : view.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (buffer_.size() > kHeadLimit) co_return bad("part headers too large");
                    co_return ok();
                }
                auto head = parse_head(view.substr(0, end));
                if (!head) co_return bad(head.error());
                // Removes the head with its end: 2 bytes for the lone blank line, otherwise the
                // last header's line break and the blank line, 4 bytes. Done only after
                // parse_head, as view points into buffer_.
                buffer_.erase(0, end == 0 ? 2 : end + 4);
                sink_ = sink_for_(*head);
                // A caller may return no sink for a part it does not want. Its bytes must still be
                // read to find the next delimiter, so sink_ is never null in State::Data.
                if (!sink_) sink_ = std::make_unique<DiscardSink>();
                state_ = State::Data;
                break;
            }
            case State::Data: {
                auto at = buffer_.find(delimiter_);
                if (at == std::string::npos) {
                    // Holds back as many bytes as the delimiter is long, since its start may be
                    // among them. With boundary "abc" the delimiter has 7 bytes, so 20 buffered
                    // bytes pass on 13 and keep 7.
                    std::size_t safe = buffer_.size() > delimiter_.size() ? buffer_.size() - delimiter_.size() : 0;
                    if (safe > 0) {
                        auto written = co_await sink_->write(std::string_view(buffer_).substr(0, safe));
                        if (!written) co_return std::unexpected(std::move(written.error()));
                        // Erased only after the write has completed, because the sink is given a
                        // view into buffer_.
                        buffer_.erase(0, safe);
                    }
                    co_return ok();
                }
                // A delimiter at 0 means that no data is left to pass on; an empty part gets no
                // write at all, only finish.
                if (at > 0) {
                    auto written = co_await sink_->write(std::string_view(buffer_).substr(0, at));
                    if (!written) co_return std::unexpected(std::move(written.error()));
                }
                // Reached only when the delimiter after the part was found. A part cut off by the
                // end of the body or by an error is never finished; its sink is just destroyed
                // with the reader, so a sink should treat its data as complete only in finish.
                auto finished = co_await sink_->finish();
                sink_.reset();
                if (!finished) co_return std::unexpected(std::move(finished.error()));
                buffer_.erase(0, at + delimiter_.size());
                state_ = State::AfterDelimiter;
                break;
            }
            case State::Done: buffer_.clear(); co_return ok();
            }
        }
    }

    // True only once the closing delimiter was seen, which is how read_multipart tells a complete
    // body from one that stopped early.
    bool done() const { return state_ == State::Done; }

private:
    // Preamble is left once; then AfterDelimiter, Head and Data repeat for each part until
    // AfterDelimiter meets the closing "--" and moves to Done, which is final.
    enum class State { Preamble, AfterDelimiter, Head, Data, Done };

    static std::expected<void, Response> ok() { return {}; }
    static std::expected<void, Response> bad(std::string_view reason) {
        return std::unexpected(malformed_body(beast_http::status::bad_request, reason));
    }
    // Only a delimiter's possible start is worth keeping while the preamble is skipped.
    void keep_tail() {
        if (buffer_.size() > delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size());
    }

    std::string delimiter_;
    // A reference, so the callable must outlive the reader and, through read_multipart, the
    // awaiting of that coroutine.
    const PartSinkFor& sink_for_;
    std::string buffer_;
    State state_ = State::Preamble;
    // Set from the end of a part's head until its finish, and empty between parts.
    std::unique_ptr<PartSink> sink_;
};

}  // namespace

// Needs only the headers and leaves the body untouched. A boundary that is empty or too long is
// passed over, and a later usable one would be taken.
std::expected<std::string, Response> multipart_boundary(const Request& request) {
    auto content_type = request.header(beast_http::field::content_type);
    if (!content_type) return std::unexpected(malformed_request());
    auto semicolon = content_type->find(';');
    if (!iequals(trim(content_type->substr(0, semicolon)), "multipart/form-data")) return std::unexpected(malformed_request());
    for (auto& parameter : parameters_of(*content_type)) {
        // RFC 2046: 1 to 70 characters.
        if (parameter.name == "boundary" && !parameter.value.empty() && parameter.value.size() <= 70)
            return std::move(parameter.value);
    }
    return std::unexpected(malformed_request());
}

// Drives the reader from the request's body. The boundary is checked before the body is taken, so
// a request of another type still has its body available afterwards.
asio::awaitable<std::expected<void, Response>> read_multipart(Request& request, const PartSinkFor& sink_for) {
    auto boundary = multipart_boundary(request);
    if (!boundary) co_return std::unexpected(std::move(boundary.error()));
    BodySource* source = request.take_body_source();
    if (!source) co_return std::unexpected(malformed_body(beast_http::status::internal_server_error, "body already taken"));
    auto too_large = [] { return malformed_body(beast_http::status::payload_too_large, "length limit exceeded"); };
    // Refused before a byte is read, so a client waiting on "100-continue" never sends it.
    if (auto announced = source->announced_length(); announced && *announced > request.body_limit())
        co_return std::unexpected(too_large());

    MultipartReader reader(std::move(*boundary), sink_for);
    // Counts the raw body, with delimiters, heads and epilogue, and not only the data of the
    // parts.
    std::size_t total = 0;
    for (;;) {
        auto chunk = co_await source->read_chunk();
        if (!chunk) co_return std::unexpected(malformed_body(beast_http::status::internal_server_error, chunk.error().reason));
        // An empty chunk marks the end of the body. Reading goes on to there even after the
        // closing delimiter.
        if (chunk->empty()) break;
        total += chunk->size();
        // Checked before feed, so the chunk that passes the limit reaches no sink, though earlier
        // chunks may already have been written.
        if (total > request.body_limit()) co_return std::unexpected(too_large());
        auto fed = co_await reader.feed(*chunk);
        if (!fed) co_return std::unexpected(std::move(fed.error()));
    }
    if (!reader.done()) co_return std::unexpected(malformed_body(beast_http::status::bad_request, "incomplete multipart stream"));
    co_return std::expected<void, Response>{};
}

asio::awaitable<std::expected<void, Response>> TextPartSink::write(std::string_view piece) {
    // No UTF-8 check yet: a character may be split between two pieces.
    text_.append(piece);
    co_return std::expected<void, Response>{};
}

asio::awaitable<std::expected<void, Response>> TextPartSink::finish() {
    if (!percent::is_utf8(text_)) {
        co_return std::unexpected(Response::text(beast_http::status::bad_request,
                                                 "field '" + field_ + "' must be of type 'String': invalid utf-8 sequence"));
    }
    // The target is assigned only after the whole text proved valid, and keeps its former value on
    // failure.
    target_ = std::move(text_);
    co_return std::expected<void, Response>{};
}

Response multipart_field_required(std::string_view field) {
    return Response::text(beast_http::status::bad_request, "field '" + std::string(field) + "' is required");
}

Response multipart_field_too_large(std::string_view field, std::size_t limit) {
    return Response::text(beast_http::status::payload_too_large,
                          "field '" + std::string(field) + "' is larger than " + std::to_string(limit) + " bytes");
}

}  // namespace platform::http
