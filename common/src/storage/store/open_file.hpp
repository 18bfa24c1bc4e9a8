#pragma once

#include <unistd.h>

#include <filesystem>

#include "common/storage/store.hpp"

namespace common::storage::store {

// An open descriptor of a stored object, closed with the last stream holding it.
struct OpenFile {
    int fd;
    std::filesystem::path path;
    bool finished = false;

    OpenFile(int descriptor, std::filesystem::path p) : fd(descriptor), path(std::move(p)) {}
    ~OpenFile() { ::close(fd); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

}  // namespace common::storage::store
