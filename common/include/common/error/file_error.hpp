#pragma once
// FileError, the failures of file handling: a wrapped failure of an outside component or one of
// the system's own messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/error/error_ref.hpp"
#include "common/error/io_error.hpp"
#include "common/error/persist_error.hpp"
#include "common/storage/store/error.hpp"
#include "platform/surreal/error.hpp"

namespace common::error {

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

}  // namespace common::error
