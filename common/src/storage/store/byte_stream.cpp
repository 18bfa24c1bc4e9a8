/*
 * Reads an open file piece by piece on the blocking pool, so the awaiting coroutine's thread never
 * waits for the disk.
 */
#include <cerrno>

#include <fmt/format.h>

#include "blocking.hpp"
#include "open_file.hpp"

namespace common::storage::store {
namespace {

// Returns up to kPieceSize bytes; an empty string means end of file. A read interrupted by a
// signal is repeated.
StoreResult<std::string> read_piece(OpenFile& file) {
    std::string piece(ByteStream::kPieceSize, '\0');
    while (true) {
        auto got = ::read(file.fd, piece.data(), piece.size());
        if (got >= 0) {
            piece.resize(static_cast<std::size_t>(got));
            return piece;
        }
        if (errno != EINTR) {
            std::error_code code(errno, std::system_category());
            return std::unexpected(StoreError::generic(
                fmt::format("Unable to read {}: {}", file.path.native(), error::IoError(code).display()), code));
        }
    }
}

}  // namespace

asio::awaitable<std::optional<StoreResult<std::string>>> ByteStream::next() {
    if (!file_ || file_->finished) co_return std::nullopt;
    // The job shares ownership of the file, which therefore outlives the stream if need be.
    auto job = [file = file_] { return read_piece(*file); };
    auto piece = co_await run_blocking(std::move(job));
    // An error also ends the stream: it is delivered once, then nullopt follows.
    if (!piece || piece->empty()) file_->finished = true;
    if (piece && piece->empty()) co_return std::nullopt;
    co_return piece;
}

}  // namespace common::storage::store
