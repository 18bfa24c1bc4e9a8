/*
 * Feeds multipart bodies to `read_multipart` without a network, through a body source that hands
 * them out in pieces of a chosen size and counts how many were read. The reader asks a callback
 * for a sink per part, and the Recorder sinks turn each finished part into one line of text in a
 * shared list. `read_all` collects that list with the status and text of a refusal, so the tests
 * compare plain values. The last two tests check the text sink and the field refusals directly.
 */
#include <gtest/gtest.h>

#include "piece_body.hpp"
#include "platform/http/server/multipart.hpp"
#include "testing/run_sync.hpp"

namespace platform::http::testing {
namespace {

constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// What a reading saw: one line per part ("name|file_name|content_type|data"), or the refusal.
struct Seen {
    std::vector<std::string> parts;
    // Stays 200 when the reading succeeds; only a refusal overwrites it.
    unsigned status = 200;
    std::string refusal;
};

// Adds its line to the list in `finish`, not while data arrives, so a part cut off midway leaves
// no entry. It holds the list by reference, and the list must outlive the reading.
class Recorder final : public PartSink {
public:
    Recorder(const PartHead& head, std::vector<std::string>& parts) : parts_(parts) {
        // A dash marks an absent value, which keeps a part without a name apart from one whose
        // name is empty.
        line_ = head.name.value_or("-") + "|" + head.file_name.value_or("-") + "|" + head.content_type.value_or("-") + "|";
    }
    asio::awaitable<std::expected<void, Response>> write(std::string_view piece) override {
        // Appends because one part may arrive in several writes, depending on how the body was
        // split.
        line_.append(piece);
        co_return std::expected<void, Response>{};
    }
    asio::awaitable<std::expected<void, Response>> finish() override {
        parts_.push_back(line_);
        co_return std::expected<void, Response>{};
    }

private:
    std::vector<std::string>& parts_;
    std::string line_;
};

// Takes the body by reference so that a caller can ask afterwards how many pieces were read.
Seen read_all(std::string_view content_type, BodySource& body, std::size_t limit = kDefaultBodyLimit) {
    // The lambda captures by reference and is called at once. Its closure is a temporary that
    // lives until the end of this full expression, so the captures stay valid while `run_sync`
    // drives the coroutine; storing the coroutine for later would leave them dangling.
    return ::testing::run_sync([&]() -> asio::awaitable<Seen> {
        Seen seen;
        auto request = multipart_request(std::string(content_type), body);
        request->set_body_limit(limit);
        auto read = co_await read_multipart(*request, [&](const PartHead& head) -> std::unique_ptr<PartSink> {
            // A null sink tells the reader to discard the part's data and go on with the next
            // part.
            if (head.name == "skipped") return nullptr;
            return std::make_unique<Recorder>(head, seen.parts);
        });
        if (!read) {
            seen.status = static_cast<unsigned>(read.error().status());
            seen.refusal = std::string(read.error().fixed_body().value_or(""));
        }
        co_return seen;
    }());
}

// The default piece size is larger than the bodies used here, so a body comes in one piece unless
// a test asks for smaller ones.
Seen read_text(std::string_view body, std::size_t piece = 1 << 20) {
    auto source = PieceBody::split(body, piece);
    return read_all(kType, source);
}

// The second part holds a line break of its own, which belongs to the data. The break right before
// a boundary line belongs to the boundary, so the expected data ends at "line two".
constexpr std::string_view kTwoParts =
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"context\"\r\n"
    "\r\n"
    "a note\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"a b.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "line one\r\nline two\r\n"
    "--XyZ--\r\n";

TEST(Multipart, reads_each_part_with_its_head_and_data) {
    auto seen = read_text(kTwoParts);
    ASSERT_EQ(seen.status, 200u) << seen.refusal;
    EXPECT_EQ(seen.parts, (std::vector<std::string>{"context|-|-|a note", "files|a b.txt|text/plain|line one\r\nline two"}));
}

TEST(Multipart, gives_the_same_parts_however_the_body_is_split) {
    // Starting at one byte, this puts a cut at each position of the body, inside boundaries,
    // headers and line breaks too, where a reader has to carry state from one piece to the next.
    for (std::size_t piece = 1; piece <= kTwoParts.size(); ++piece) {
        SCOPED_TRACE(piece);
        auto seen = read_text(kTwoParts, piece);
        ASSERT_EQ(seen.status, 200u) << seen.refusal;
        EXPECT_EQ(seen.parts.size(), 2u);
        EXPECT_EQ(seen.parts[1], "files|a b.txt|text/plain|line one\r\nline two");
    }
}

struct BodyCase {
    const char* name;
    std::string_view body;
    std::vector<std::string> parts;
    unsigned status;
    const char* refusal;
};

TEST(Multipart, reads_or_refuses_bodies) {
    // Spaces after a boundary are padding, but other text there is refused. Text before the first
    // boundary and after the closing one is ignored, and the closing one needs no line break.
    // `--XyZnot` starts like a boundary but goes on, so it stays in the data. Without a closing
    // boundary the stream is incomplete, even when it is empty.
    const BodyCase cases[] = {
        {"preamble and epilogue are ignored",
         "ignored\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\nepilogue", {"a|-|-|1"}, 200, ""},
        {"padding after a boundary", "--XyZ  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--", {"a|-|-|1"}, 200, ""},
        {"a part without headers has no name", "--XyZ\r\n\r\nbare\r\n--XyZ--\r\n", {"-|-|-|bare"}, 200, ""},
        {"an empty part", "--XyZ\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--XyZ--\r\n", {"e|-|-|"}, 200, ""},
        {"a discarded part is skipped",
         "--XyZ\r\nContent-Disposition: form-data; name=\"skipped\"\r\n\r\nxx\r\n--XyZ\r\nContent-Disposition: form-data; "
         "name=\"b\"\r\n\r\n2\r\n--XyZ--\r\n",
         {"b|-|-|2"}, 200, ""},
        {"quoted names with escapes and semicolons",
         "--XyZ\r\nContent-Disposition: form-data; name=\"x;y\"; filename=\"q\\\"uote.txt\"\r\n\r\nz\r\n--XyZ--\r\n",
         {"x;y|q\"uote.txt|-|z"}, 200, ""},
        {"data that looks like a boundary but is not one",
         "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--XyZnot\r\n-XyZ\r\n--XyZ--\r\n",
         {"a|-|-|--XyZnot\r\n-XyZ"}, 200, ""},
        {"a body that ends early", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhalf", {}, 400,
         "request body is malformed (incomplete multipart stream)"},
        {"an empty body", "", {}, 400, "request body is malformed (incomplete multipart stream)"},
        {"a header line without a colon", "--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--\r\n", {}, 400,
         "request body is malformed (invalid part header)"},
        {"text after the boundary", "--XyZ junk\r\n\r\nx\r\n--XyZ--\r\n", {}, 400,
         "request body is malformed (invalid boundary line)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = read_text(c.body);
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.refusal, c.refusal);
        // Parts are compared only on success, since a reader that works as data arrives may have
        // delivered some before it met the error.
        if (c.status == 200) {
            EXPECT_EQ(seen.parts, c.parts);
        }
    }
}

TEST(Multipart, refuses_requests_without_a_multipart_type_and_boundary_before_reading) {
    constexpr std::string_view kMalformed = "request is malformed (Invalid `boundary` for `multipart/form-data` request)";
    for (std::string_view type : {"application/json", "multipart/form-data", "multipart/form-data; boundary=",
                                  "application/x-www-form-urlencoded", "multipart/mixed; boundary=XyZ"}) {
        SCOPED_TRACE(type);
        auto body = PieceBody::split(kTwoParts, 10);
        auto seen = read_all(type, body);
        EXPECT_EQ(seen.status, 400u);
        EXPECT_EQ(seen.refusal, kMalformed);
        // The type and boundary are checked on the header alone: no piece of the body is touched
        // before the refusal.
        EXPECT_EQ(body.pieces_read(), 0u);
    }
}

TEST(Multipart, accepts_a_quoted_boundary_and_any_letter_case_of_the_type) {
    auto body = PieceBody::split(kTwoParts, 7);
    auto seen = read_all("Multipart/Form-Data; charset=utf-8; boundary=\"XyZ\"", body);
    EXPECT_EQ(seen.status, 200u) << seen.refusal;
    EXPECT_EQ(seen.parts.size(), 2u);
}

TEST(Multipart, refuses_a_body_past_the_limit_as_soon_as_it_passes) {
    // Pieces of 16 bytes against a limit of 40 give totals of 16, 32 and 48, so the third piece
    // passes the limit and no fourth may be read.
    auto body = PieceBody::split(kTwoParts, 16);
    auto seen = read_all(kType, body, 40);
    EXPECT_EQ(seen.status, 413u);
    EXPECT_EQ(seen.refusal, "request body is malformed (length limit exceeded)");
    EXPECT_EQ(body.pieces_read(), 3u);

    // Here the announced length of 1000 already exceeds the limit of 999, so the refusal comes
    // before the first piece.
    PieceBody announced({std::string(kTwoParts)}, 1000);
    seen = read_all(kType, announced, 999);
    EXPECT_EQ(seen.status, 413u);
    EXPECT_EQ(announced.pieces_read(), 0u);
}

TEST(Multipart, a_text_part_must_be_utf8) {
    std::optional<std::string> note;
    auto refusal = ::testing::run_sync([&]() -> asio::awaitable<std::string> {
        TextPartSink sink("note", note);
        // C3 opens a two-byte UTF-8 sequence. The missing byte could still come in a later piece,
        // so the error is expected from `finish`, and the target must stay unset.
        co_await sink.write("caf\xC3");
        auto finished = co_await sink.finish();
        co_return finished ? std::string() : std::string(*finished.error().fixed_body());
    }());
    EXPECT_EQ(refusal, "field 'note' must be of type 'String': invalid utf-8 sequence");
    EXPECT_FALSE(note);
}

// A missing field is a 400 and an oversized one a 413; both texts carry the field name, and the
// second also the limit in bytes.
TEST(Multipart, field_refusals_name_the_field) {
    EXPECT_EQ(*multipart_field_required("context").fixed_body(), "field 'context' is required");
    EXPECT_EQ(multipart_field_required("context").status(), beast_http::status::bad_request);
    EXPECT_EQ(*multipart_field_too_large("files", 10000000).fixed_body(), "field 'files' is larger than 10000000 bytes");
    EXPECT_EQ(multipart_field_too_large("files", 1).status(), beast_http::status::payload_too_large);
}

}  // namespace
}  // namespace platform::http::testing
