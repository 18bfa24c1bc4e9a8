/*
 * Renders I/O errors in two shapes. An error with a system or generic code shows its number and,
 * in debug, a kind name; all others show only their message.
 */
#include <cerrno>

#include <fmt/format.h>

#include "common/error/io_error.hpp"
#include "platform/log/log.hpp"

namespace common::error {
namespace {

// A default-constructed error_code has the system category and value 0, so the category test alone
// would count it as a system error. Testing code first keeps the errors made by other() out.
bool from_the_system(const std::error_code& code) {
    return code && (code.category() == std::system_category() || code.category() == std::generic_category());
}

// Takes an errno number. Both permission errors share one name, and a number without a case
// becomes Uncategorized.
std::string_view kind_name(int value) {
    switch (value) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case ECONNREFUSED: return "ConnectionRefused";
        case ECONNRESET: return "ConnectionReset";
        case ECONNABORTED: return "ConnectionAborted";
        case ENOTCONN: return "NotConnected";
        case EADDRINUSE: return "AddrInUse";
        case EADDRNOTAVAIL: return "AddrNotAvailable";
        case EHOSTUNREACH: return "HostUnreachable";
        case ENETUNREACH: return "NetworkUnreachable";
        case EPIPE: return "BrokenPipe";
        case EEXIST: return "AlreadyExists";
        // EWOULDBLOCK has the same number on Linux, so a separate case for it would not compile
        // there.
        case EAGAIN: return "WouldBlock";
        case EINVAL: return "InvalidInput";
        case ETIMEDOUT: return "TimedOut";
        case EINTR: return "Interrupted";
        case ENOTDIR: return "NotADirectory";
        case EISDIR: return "IsADirectory";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EROFS: return "ReadOnlyFilesystem";
        case ENOSPC: return "StorageFull";
        case EXDEV: return "CrossesDevices";
        case ENAMETOOLONG: return "InvalidFilename";
        case ENOSYS: return "Unsupported";
        case ENOMEM: return "OutOfMemory";
        default: return "Uncategorized";
    }
}

}  // namespace

using platform::log::quote;

IoError::IoError(std::error_code c) : code(c), message(c.message()) {}

// The empty code is what makes display and debug treat this as a custom error.
IoError IoError::other(std::string text) { return IoError({}, std::move(text)); }

std::string IoError::display() const {
    // On Linux ENOENT is 2, so its text ends in "(os error 2)".
    if (from_the_system(code)) return fmt::format("{} (os error {})", message, code.value());
    return message;
}

std::string IoError::debug() const {
    if (from_the_system(code)) {
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code.value(), kind_name(code.value()),
                           quote(message));
    }
    return fmt::format("Custom {{ kind: Other, error: {} }}", quote(message));
}

}  // namespace common::error
