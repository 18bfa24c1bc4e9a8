/*
 * Builds file errors and renders them as display text, debug text and an underlying cause. Kind
 * and payload have to agree: name() reads only the kind, while display, debug and cause choose
 * their branch by the payload's type. Only the text payload needs both, because two kinds share
 * it.
 */
#include <fmt/format.h>

#include "common/error/file_error.hpp"
#include "platform/log/log.hpp"

namespace common::error {

FileError FileError::file_not_found(std::string id) { return {Kind::FileNotFound, std::move(id)}; }
FileError FileError::duplicate_file(std::string sha256) { return {Kind::DuplicateFile, std::move(sha256)}; }
FileError FileError::missing_file_name() { return {Kind::MissingFileName, std::monostate{}}; }

std::string_view FileError::name() const {
    switch (kind_) {
        case Kind::FileNotFound: return "FileNotFound";
        case Kind::Io: return "Io";
        case Kind::DuplicateFile: return "DuplicateFile";
        case Kind::SurrealError: return "SurrealError";
        case Kind::PersistError: return "PersistError";
        case Kind::MissingFileName: return "MissingFileName";
        case Kind::ObjectStore: return "ObjectStore";
    }
    // Reached only by a kind that has no case above.
    return "FileError";
}

std::string FileError::display() const {
    return std::visit(
        [&](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "File name missing in metadata";
            } else if constexpr (std::is_same_v<T, std::string>) {
                // The text is a UUID for one kind and a hash for the other, and only kind_ tells
                // them apart. A further kind with a text payload would be worded as a duplicate.
                return (kind_ == Kind::FileNotFound ? "File not found for UUID: " : "Duplicate file detected with SHA256: ") + p;
            } else if constexpr (std::is_same_v<T, IoError>) {
                return "IO error occurred: " + p.display();
            } else if constexpr (std::is_same_v<T, platform::surreal::Error>) {
                return "SurrealDB error: " + p.display();
            } else if constexpr (std::is_same_v<T, error::PersistError>) {
                return "Failed to persist file: " + p.display();
            } else {
                // This branch takes every payload type not named above, so a new error type needs
                // its own branch before it.
                return "Object store error: " + p.display();
            }
        },
        payload_);
}

std::string FileError::debug() const {
    return std::visit(
        [&](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            // Without a payload the bare name stands alone, with no parentheses after it.
            if constexpr (std::is_same_v<T, std::monostate>) return std::string(name());
            else if constexpr (std::is_same_v<T, std::string>) return fmt::format("{}({})", name(), platform::log::quote(p));
            else return fmt::format("{}({})", name(), p.debug());
        },
        payload_);
}

std::optional<ErrorRef> FileError::cause() const {
    return std::visit(
        [](const auto& p) -> std::optional<ErrorRef> {
            using T = std::decay_t<decltype(p)>;
            // An id, a hash or an absent name is not an error in itself, so the chain of causes
            // ends here.
            if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::string>) return std::nullopt;
            else return ErrorRef(p);
        },
        payload_);
}

}  // namespace common::error
