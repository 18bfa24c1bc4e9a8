#pragma once
// AppError, the one error type of the system's own code: a wrapped failure of an outside
// component or a message the system's own code wrote. Every value offers its display text (a fixed
// prefix and the payload's text), its debug text (the variant name and the payload's debug form)
// and its optional cause.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/error/error_ref.hpp"
#include "common/error/file_error.hpp"
#include "common/error/general_error.hpp"
#include "common/error/io_error.hpp"
#include "common/error/join_error.hpp"
#include "common/error/readability_error.hpp"
#include "platform/http/client_error.hpp"
#include "platform/openai/error.hpp"
#include "platform/surreal/error.hpp"

namespace common::error {

class AppError {
public:
    enum class Kind : std::uint8_t {
        Database,
        OpenAI,
        File,
        NotFound,
        Validation,
        Auth,
        LLMParsing,
        Join,
        GraphMapper,
        Io,
        Http,
        General,
        Processing,
        Readability,
        InternalError,
    };

    // The wrapping variants convert implicitly from their payload.
    AppError(platform::surreal::Error error) : kind_(Kind::Database), payload_(std::move(error)) {}
    AppError(platform::openai::Error error) : kind_(Kind::OpenAI), payload_(std::move(error)) {}
    AppError(FileError error) : kind_(Kind::File), payload_(std::move(error)) {}
    AppError(JoinError error) : kind_(Kind::Join), payload_(std::move(error)) {}
    AppError(IoError error) : kind_(Kind::Io), payload_(std::move(error)) {}
    AppError(std::error_code code) : AppError(IoError(code)) {}
    AppError(platform::http::ClientError error) : kind_(Kind::Http), payload_(std::move(error)) {}
    AppError(GeneralError error) : kind_(Kind::General), payload_(std::move(error)) {}
    AppError(ReadabilityError error) : kind_(Kind::Readability), payload_(std::move(error)) {}

    // The message variants are built explicitly.
    static AppError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
    static AppError validation(std::string message) { return {Kind::Validation, std::move(message)}; }
    static AppError auth(std::string message) { return {Kind::Auth, std::move(message)}; }
    static AppError llm_parsing(std::string message) { return {Kind::LLMParsing, std::move(message)}; }
    static AppError graph_mapper(std::string message) { return {Kind::GraphMapper, std::move(message)}; }
    static AppError processing(std::string message) { return {Kind::Processing, std::move(message)}; }
    static AppError internal(std::string message) { return {Kind::InternalError, std::move(message)}; }

    Kind kind() const { return kind_; }
    std::string_view name() const;
    // The message of a message variant, else null.
    const std::string* message() const { return std::get_if<std::string>(&payload_); }
    template <class T>
    const T* payload() const {
        return std::get_if<T>(&payload_);
    }

    // "Not found: Conversation not found"
    std::string display() const;
    // NotFound("Conversation not found"), Database(<the client's debug form>)
    std::string debug() const;
    // The same with the payload on its own line, indented by four blanks and followed by a comma.
    std::string debug_multiline() const;
    // The wrapped failure; none for the message variants.
    std::optional<ErrorRef> cause() const;

private:
    using Payload = std::variant<std::string, platform::surreal::Error, platform::openai::Error, FileError, JoinError,
                                 IoError, platform::http::ClientError, GeneralError, ReadabilityError>;
    AppError(Kind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

    std::string payload_debug() const;

    Kind kind_;
    Payload payload_;
};

}  // namespace common::error

namespace common {

using error::AppError;
template <class T>
using Result = std::expected<T, AppError>;

}  // namespace common
