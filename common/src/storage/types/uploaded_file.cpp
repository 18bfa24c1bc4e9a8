/*
 * Keeps an upload in a temporary file that deletes itself, together with a SHA-256 of the bytes
 * given to it. create opens the file, append extends it while feeding size and hash, and sha256
 * can be asked between appends. One object at a time owns the descriptor and the path; a move
 * passes both on, and the last owner closes and unlinks. A separate sweep removes orphaned files
 * that carry the upload prefix.
 */
#include "common/storage/types/uploaded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/log/log.hpp"
#include "platform/temp/leftovers.hpp"

namespace common::storage::types {

struct Sha256State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    Sha256State() { EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr); }
};

namespace {

constexpr std::string_view kLogTarget = "common::storage::types::uploaded_file";

// Later library calls may overwrite errno, so this must run directly after the call that failed.
error::IoError last_error() { return error::IoError(std::error_code(errno, std::system_category())); }

void debug_optional(std::string& out, const std::optional<std::string>& text) {
    if (!text) {
        out += "None";
        return;
    }
    out += "Some(";
    out += platform::log::quote(*text);
    out += ')';
}

}  // namespace

std::expected<NamedTempFile, error::IoError> NamedTempFile::create(std::string_view kind) {
    std::error_code code;
    auto folder = std::filesystem::temp_directory_path(code);
    if (code) return std::unexpected(error::IoError(code));
    std::string pattern = (folder / (platform::temp::owned_temp_prefix(kind) + "XXXXXX")).native();
    // mkostemp replaces the six X characters in place, so pattern holds the real path afterwards.
    // O_CLOEXEC keeps the descriptor out of programs that this process starts.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return NamedTempFile(fd, std::move(pattern));
}

NamedTempFile::NamedTempFile(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)), digest_(std::make_unique<Sha256State>()) {}

// A descriptor of -1 and an empty path mark an object that owns no file. The source must be left
// that way, or its destructor would close and unlink the file its new owner uses.
NamedTempFile::NamedTempFile(NamedTempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      digest_(std::move(other.digest_)),
      size_(std::exchange(other.size_, 0)) {
    other.path_.clear();
}

NamedTempFile& NamedTempFile::operator=(NamedTempFile&& other) noexcept {
    if (this != &other) {
        // The file owned so far goes first; overwriting fd_ and path_ alone would leave it open
        // and on disk.
        close_and_remove();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        other.path_.clear();
        digest_ = std::move(other.digest_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

NamedTempFile::~NamedTempFile() { close_and_remove(); }

void NamedTempFile::close_and_remove() noexcept {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = -1;
    path_.clear();
}

std::expected<void, error::IoError> NamedTempFile::append(std::string_view bytes) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(last_error());
    auto offset = info.st_size;
    EVP_DigestUpdate(digest_->context.get(), bytes.data(), bytes.size());
    size_ += bytes.size();
    while (!bytes.empty()) {
        auto written = ::pwrite(fd_, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // pwrite may accept less than asked. With 100 bytes for offset 50 and 60 written, the loop
        // goes on with 40 bytes at offset 110.
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return {};
}

std::string NamedTempFile::sha256() const {
    // The running state stays open for later appends: the digest is taken from a copy.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An object that was moved from has no digest_, so it gives an empty string, as does a failed
    // OpenSSL call.
    if (!digest_ || !copy || EVP_MD_CTX_copy_ex(copy.get(), digest_->context.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        return {};
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half comes first: byte 0xAF gives index 10, then 15, so "af". The 32 bytes of a
        // SHA-256 become 64 characters.
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0x0f];
    }
    return hex;
}

void remove_ended_uploads() {
    const std::string_view prefixes[] = {kUploadPrefix};
    auto swept = platform::temp::remove_orphaned_temp_files(prefixes);
    if (swept && swept->removed > 0) {
        platform::log::info(kLogTarget, fmt::format("Removed {} temporary files of ended uploads from {}", swept->removed,
                                                    swept->dir.native()));
    }
}

// Shows the path of the temporary file, not its bytes. A missing optional prints as None, so it
// can be told from one that holds an empty string.
std::string UploadedFile::debug() const {
    std::string out = "UploadedFile { contents: NamedTempFile(";
    out += platform::log::quote(contents.path().native());
    out += "), name: ";
    debug_optional(out, name);
    out += ", file_name: ";
    debug_optional(out, file_name);
    out += ", content_type: ";
    debug_optional(out, content_type);
    out += ", headers: {";
    bool first = true;
    for (const auto& header : headers) {
        if (!first) out += ", ";
        first = false;
        out += platform::log::quote(std::string(header.name_string()));
        out += ": ";
        out += platform::log::quote(std::string(header.value()));
    }
    out += "} }";
    return out;
}

}  // namespace common::storage::types
