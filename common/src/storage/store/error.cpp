/*
 * Builds the store's errors and renders them in two forms: display() gives a sentence for
 * messages, debug() a struct-like form with its strings quoted. The factories decide which fields
 * are filled, and both renderers choose by kind which of them to show.
 */
#include "common/storage/store/error.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "platform/log/log.hpp"

namespace common::storage::store {

using platform::log::quote;

// The path stays empty and is not rendered for this kind, so a caller must put any file name into
// the message.
StoreError StoreError::generic(std::string message, std::error_code code) {
    return {Kind::Generic, {}, std::move(message), code};
}

StoreError StoreError::not_found(std::string location, std::error_code code) {
    // The message is derived from the code, so the two agree.
    return {Kind::NotFound, std::move(location), error::IoError(code).display(), code};
}

StoreError StoreError::invalid_path(std::string location, std::string reason) {
    return {Kind::InvalidPath, std::move(location), std::move(reason), {}};
}

std::string StoreError::display() const {
    switch (kind) {
        case Kind::Generic: return "Generic LocalFileSystem error: " + message;
        case Kind::NotFound: return fmt::format("Object at location {} not found: {}", path, message);
        case Kind::InvalidPath: return fmt::format("Invalid object location {}: {}", quote(path), message);
    }
    return message;
}

std::string StoreError::debug() const {
    switch (kind) {
        case Kind::Generic: return fmt::format("Generic {{ store: \"LocalFileSystem\", source: {} }}", quote(message));
        case Kind::NotFound: return fmt::format("NotFound {{ path: {}, source: {} }}", quote(path), quote(message));
        case Kind::InvalidPath:
            return fmt::format("InvalidPath {{ path: {}, reason: {} }}", quote(path), quote(message));
    }
    return quote(message);
}

}  // namespace common::storage::store
