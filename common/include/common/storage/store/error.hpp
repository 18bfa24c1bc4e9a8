#pragma once
// A failure of object storage: the store could not be opened, a location is refused, an object is
// missing, or a file-system call failed.

#include <string>
#include <system_error>

namespace common::storage::store {

struct StoreError {
    enum class Kind { Generic, NotFound, InvalidPath };

    Kind kind = Kind::Generic;
    std::string path;      // the location concerned (NotFound, InvalidPath)
    std::string message;   // the underlying failure or the reason a location is refused
    std::error_code code;  // set when a file-system call failed

    // A failure of the local file-system store, such as "Unable to create directory /x: ...".
    static StoreError generic(std::string message, std::error_code code = {});
    static StoreError not_found(std::string location, std::error_code code);
    static StoreError invalid_path(std::string location, std::string reason);

    std::string display() const;
    std::string debug() const;
};

}  // namespace common::storage::store
