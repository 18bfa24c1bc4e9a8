#pragma once
// AppError, the one error type of the system's own code, and FileError, the failures of file
// handling. A value is a wrapped failure of an outside component or a message the system's own
// code wrote. Every value offers its display text (a fixed prefix and the payload's text), its
// debug text (the variant name and the payload's debug form) and its optional cause.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <variant>
#include <vector>

#include "common/storage/store/error.hpp"
#include "platform/http/client_error.hpp"
#include "platform/openai/error.hpp"
#include "platform/surreal/error.hpp"

namespace common::error {

// A borrowed view of a wrapped failure (valid while the error holding it lives).
class ErrorRef {
public:
    template <class E>
    explicit ErrorRef(const E& error)
        : object_(&error), type_(&typeid(E)), display_(&display_of<E>), debug_(&debug_of<E>) {}

    std::string display() const { return display_(object_); }
    std::string debug() const { return debug_(object_); }

    // The failure itself when it is an E.
    template <class E>
    const E* get() const {
        return *type_ == typeid(E) ? static_cast<const E*>(object_) : nullptr;
    }

private:
    template <class E>
    static std::string display_of(const void* error) {
        if constexpr (std::is_same_v<E, std::string>) return *static_cast<const std::string*>(error);
        else return std::string(static_cast<const E*>(error)->display());
    }
    template <class E>
    static std::string debug_of(const void* error) {
        if constexpr (std::is_same_v<E, std::string>) return quote_text(*static_cast<const std::string*>(error));
        else return static_cast<const E*>(error)->debug();
    }
    static std::string quote_text(const std::string& text);

    const void* object_;
    const std::type_info* type_;
    std::string (*display_)(const void*);
    std::string (*debug_)(const void*);
};

// An input/output failure of the operating system, or one of our own about input/output.
struct IoError {
    std::error_code code;
    std::string message;  // the system's text for `code`, or our own

    IoError(std::error_code c);  // implicit: a failed call's error code passes on as it is
    IoError(std::error_code c, std::string text) : code(c), message(std::move(text)) {}
    static IoError other(std::string text);

    // "No such file or directory (os error 2)"
    std::string display() const;
    // Os { code: 2, kind: NotFound, message: "No such file or directory" }, or
    // Custom { kind: Other, error: "..." } for a failure that is not the system's.
    std::string debug() const;
};

// The failure of an awaited background task.
struct JoinError {
    enum class Kind { Panicked, Cancelled };
    Kind kind = Kind::Panicked;
    std::string message;  // what the task failed with, when known

    std::string display() const;
    std::string debug() const;
};

// A failure with optional context messages around it; the outermost message is the one shown.
struct GeneralError {
    std::string error;                 // the failure itself
    std::vector<std::string> context;  // innermost first

    explicit GeneralError(std::string message) : error(std::move(message)) {}
    GeneralError with_context(std::string message) &&;

    std::string display() const;
    // Error { context: ["outer", "inner"], error: "root" }, or just "root" without context
    std::string debug() const;
};

// A failure of the readability extraction of a page's main text.
struct ReadabilityError {
    std::string message;

    const std::string& display() const { return message; }
    std::string debug() const;
};

// A temporary file could not be moved into place.
struct PersistError {
    IoError error;

    std::string display() const { return error.display(); }
    std::string debug() const;
};

class FileError {
public:
    enum class Kind : std::uint8_t {
        FileNotFound,
        Io,
        DuplicateFile,
        SurrealError,
        PersistError,
        MissingFileName,
        ObjectStore,
    };

    // Implicit, so every step of a file operation hands its failure up unchanged.
    FileError(IoError error) : kind_(Kind::Io), payload_(std::move(error)) {}
    FileError(std::error_code code) : FileError(IoError(code)) {}
    FileError(platform::surreal::Error error) : kind_(Kind::SurrealError), payload_(std::move(error)) {}
    FileError(error::PersistError error) : kind_(Kind::PersistError), payload_(std::move(error)) {}
    FileError(storage::store::StoreError error) : kind_(Kind::ObjectStore), payload_(std::move(error)) {}

    static FileError file_not_found(std::string id);
    static FileError duplicate_file(std::string sha256);
    static FileError missing_file_name();

    Kind kind() const { return kind_; }
    std::string_view name() const;
    // The text carried by FileNotFound and DuplicateFile.
    const std::string* text() const { return std::get_if<std::string>(&payload_); }
    template <class T>
    const T* payload() const {
        return std::get_if<T>(&payload_);
    }

    std::string display() const;
    // The variant name with its payload in parentheses; MissingFileName alone.
    std::string debug() const;
    std::optional<ErrorRef> cause() const;

private:
    using Payload = std::variant<std::monostate, std::string, IoError, platform::surreal::Error, error::PersistError,
                                 storage::store::StoreError>;
    FileError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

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
