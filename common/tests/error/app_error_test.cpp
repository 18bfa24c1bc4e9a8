/*
 * Pins the observable behaviour of AppError: its kinds, display text, debug text, causes and use
 * inside std::expected. A table covers the texts of the variants, and separate tests take on
 * escaping, multi-line debug output, context chains and the split between variants that wrap
 * another error and those that hold only a message. Expected strings are compared exactly, so a
 * change of wording or punctuation in the error types shows up here.
 */
#include "common/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace common::error {
namespace {

using platform::http::ClientError;
using SurrealError = platform::surreal::Error;
using OpenAIError = platform::openai::Error;

// One expected rendering of an error. name only labels the failure output through SCOPED_TRACE.
struct TextCase {
    const char* name;
    AppError error;
    AppError::Kind kind;
    std::string display;
    std::string debug;
};

// Wrapped errors enter the table through implicit conversion to AppError, so the rows also check
// that each payload type lands in the right kind. Where a payload has its own debug form, the
// expected text is built from that payload's debug(), which ties the row to the wrapping and not
// to the inner format. The io row relies on the Linux error number 2 and its system message.
std::vector<TextCase> text_cases() {
    return {
        {"database", SurrealError{"connection lost"}, AppError::Kind::Database, "Database error: connection lost",
         "Database(" + SurrealError{"connection lost"}.debug() + ")"},
        {"openai", OpenAIError{"rate limited"}, AppError::Kind::OpenAI, "OpenAI error: rate limited",
         "OpenAI(" + OpenAIError{"rate limited"}.debug() + ")"},
        {"file", FileError::missing_file_name(), AppError::Kind::File, "File error: File name missing in metadata",
         "File(MissingFileName)"},
        {"not found", AppError::not_found("Conversation not found"), AppError::Kind::NotFound,
         "Not found: Conversation not found", "NotFound(\"Conversation not found\")"},
        {"empty validation", AppError::validation(""), AppError::Kind::Validation, "Validation error: ",
         "Validation(\"\")"},
        {"auth", AppError::auth("Access denied"), AppError::Kind::Auth, "Authorization error: Access denied",
         "Auth(\"Access denied\")"},
        {"llm parsing", AppError::llm_parsing("no entities"), AppError::Kind::LLMParsing,
         "LLM parsing error: no entities", "LLMParsing(\"no entities\")"},
        {"join", JoinError{JoinError::Kind::Cancelled, ""}, AppError::Kind::Join, "Task join error: task was cancelled",
         "Join(JoinError::Cancelled)"},
        {"graph mapper", AppError::graph_mapper("bad key"), AppError::Kind::GraphMapper, "Graph mapper error: bad key",
         "GraphMapper(\"bad key\")"},
        {"io", std::make_error_code(std::errc::no_such_file_or_directory), AppError::Kind::Io,
         "IoError: No such file or directory (os error 2)",
         "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
        {"http", ClientError{"timed out"}, AppError::Kind::Http, "HTTP client error: timed out",
         "Http(" + ClientError{"timed out"}.debug() + ")"},
        {"general", GeneralError("disk on fire").with_context("while saving"), AppError::Kind::General,
         "General error: while saving", "General(Error { context: [\"while saving\"], error: \"disk on fire\" })"},
        {"processing", AppError::processing("no text"), AppError::Kind::Processing,
         "Ingestion Processing error: no text", "Processing(\"no text\")"},
        {"readability", ReadabilityError{"no article"}, AppError::Kind::Readability, "Readability error: no article",
         "Readability(ReadabilityError(\"no article\"))"},
        {"internal", AppError::internal("migration failed"), AppError::Kind::InternalError,
         "Internal service error: migration failed", "InternalError(\"migration failed\")"},
    };
}

TEST(AppError, displays_prefix_and_payload_and_debugs_variant_name) {
    for (const auto& c : text_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// The three checked positions anchor the enumeration at its start, in the middle and at 14.
// Inserting or removing a kind before one of them shifts its number and fails the test.
TEST(AppError, variants_keep_their_order) {
    EXPECT_EQ(static_cast<int>(AppError::Kind::Database), 0);
    EXPECT_EQ(static_cast<int>(AppError::Kind::Io), 9);
    EXPECT_EQ(static_cast<int>(AppError::Kind::InternalError), 14);
}

TEST(AppError, escapes_quotes_backslashes_and_control_characters_in_debug) {
    auto error = AppError::not_found("say \"hi\"\\\n\t\x01");
    EXPECT_EQ(error.debug(), "NotFound(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\")");
    EXPECT_EQ(error.display(), "Not found: say \"hi\"\\\n\t\x01");
}

// The payload moves to its own line, indented by four spaces and followed by a comma. The second
// case shows that a structured payload stays on one line within that layout.
TEST(AppError, multiline_debug_puts_payload_on_its_own_indented_line) {
    EXPECT_EQ(AppError::not_found("x").debug_multiline(), "NotFound(\n    \"x\",\n)");
    AppError io = std::make_error_code(std::errc::permission_denied);
    EXPECT_EQ(io.debug_multiline(),
              "Io(\n    Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" },\n)");
}

// These variants own nothing but a string, so cause() is empty and message() points to the text.
// The null check is an ASSERT because the next line dereferences the pointer.
TEST(AppError, message_variants_have_no_cause) {
    const AppError message_variants[] = {
        AppError::not_found("a"),   AppError::validation("a"), AppError::auth("a"),     AppError::llm_parsing("a"),
        AppError::graph_mapper("a"), AppError::processing("a"), AppError::internal("a"),
    };
    for (const auto& error : message_variants) {
        SCOPED_TRACE(error.debug());
        EXPECT_FALSE(error.cause().has_value());
        ASSERT_NE(error.message(), nullptr);
        EXPECT_EQ(*error.message(), "a");
    }
}

// Returning the database error from a function with a Result type converts it to AppError
// implicitly. The cause must still give back the original type with its message intact, and asking
// it for a different type must yield null instead of a wrong cast.
TEST(AppError, database_failure_passes_through_unchanged_as_its_cause) {
    auto failing = []() -> Result<int> { return std::unexpected(SurrealError{"The query was not executed"}); };
    auto result = failing();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Database error: The query was not executed");
    auto cause = result.error().cause();
    ASSERT_TRUE(cause);
    ASSERT_NE(cause->get<SurrealError>(), nullptr);
    EXPECT_EQ(cause->get<SurrealError>()->message, "The query was not executed");
    EXPECT_EQ(cause->display(), "The query was not executed");
    EXPECT_EQ(cause->get<OpenAIError>(), nullptr);
}

// The cause displays without the prefix that AppError adds: the first row gives "o", not "OpenAI
// error: o". A payload's own wording stays, as in the file row, where the cause still says "File
// not found for UUID: 42".
TEST(AppError, wrapping_variants_have_their_payload_as_cause) {
    struct Case {
        AppError error;
        std::string cause;
    };
    const Case cases[] = {
        {OpenAIError{"o"}, "o"},
        {FileError::file_not_found("42"), "File not found for UUID: 42"},
        {JoinError{JoinError::Kind::Panicked, "boom"}, "task panicked with message \"boom\""},
        {IoError::other("pipe closed"), "pipe closed"},
        {ClientError{"h"}, "h"},
        {ReadabilityError{"r"}, "r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        auto cause = c.error.cause();
        ASSERT_TRUE(cause);
        EXPECT_EQ(cause->display(), c.cause);
    }
}

// Each with_context call puts its text in front of the earlier ones, so the last one added is what
// display shows and the debug list runs from outermost to innermost. The cause skips the contexts
// and goes to the root failure. Without any context, display falls back to the root message and
// debug drops the Error wrapper.
TEST(AppError, general_shows_outermost_context_and_has_the_held_error_as_cause) {
    AppError error = GeneralError("root failure").with_context("inner step").with_context("outer step");
    EXPECT_EQ(error.display(), "General error: outer step");
    EXPECT_EQ(error.debug(), "General(Error { context: [\"outer step\", \"inner step\"], error: \"root failure\" })");
    ASSERT_TRUE(error.cause());
    EXPECT_EQ(error.cause()->display(), "root failure");
    AppError plain = GeneralError("just this");
    EXPECT_EQ(plain.display(), "General error: just this");
    EXPECT_EQ(plain.debug(), "General(\"just this\")");
}

// An I/O error made from a plain message has no system error number, so debug uses the Custom form
// and display carries no "(os error N)" suffix.
TEST(AppError, custom_io_failure_debugs_as_custom) {
    AppError error = IoError::other("background task lost");
    EXPECT_EQ(error.display(), "IoError: background task lost");
    EXPECT_EQ(error.debug(), "Io(Custom { kind: Other, error: \"background task lost\" })");
}

TEST(AppError, works_as_the_error_of_expected) {
    auto step = [](bool fail) -> Result<std::string> {
        if (fail) return std::unexpected(AppError::validation("refused"));
        return "ok";
    };
    // Passes an error on between Results of different value types, from string to size_t. The
    // error has to be moved out and wrapped again because the two expected types differ; on
    // success "ok" gives 2.
    auto chained = [&](bool fail) -> Result<std::size_t> {
        auto text = step(fail);
        if (!text) return std::unexpected(std::move(text.error()));
        return text->size();
    };
    EXPECT_EQ(chained(false).value(), 2u);
    auto failed = chained(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Validation);
    Result<void> nothing = std::unexpected(failed.error());  // copyable, so it can be logged and returned
    EXPECT_EQ(nothing.error().display(), "Validation error: refused");
}

}  // namespace
}  // namespace common::error
