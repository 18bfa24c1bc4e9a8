// PDF pages as PNG images, rendered by poppler one page at a time on the blocking pool.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "ingestion_pipeline/utils/pdf_ingestion.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"
#include "utils/blocking.hpp"
#include "utils/pdf_ingestion/poppler_document.hpp"

namespace ingestion_pipeline::utils::pdf_ingestion {
namespace {

namespace log = platform::log;

// Smaller images only cause a warning; they are still returned.
constexpr std::size_t kSmallImageBytes = 1024;

common::AppError os_error() { return common::AppError(std::error_code(errno, std::generic_category())); }

// Creates the missing folders of `dir`, each private to the owner.
Result<void> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    // Walks down from the top: for /tmp/a/b it tries /, /tmp, /tmp/a and /tmp/a/b in turn. Folders
    // that exist already are accepted and keep their mode.
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error());
    }
    struct stat info {};
    // EEXIST is also what mkdir reports for a plain file, so the loop alone does not prove that
    // the target is a folder. stat follows links, so a link to a folder passes.
    if (::stat(dir.c_str(), &info) != 0) return std::unexpected(os_error());
    if (!S_ISDIR(info.st_mode)) return std::unexpected(common::AppError(std::error_code(ENOTDIR, std::generic_category())));
    return {};
}

}  // namespace

// Gives no folder when the variable is unset, not valid UTF-8 or blank, and no debug images are
// written then.
std::optional<std::filesystem::path> pdf_debug_dir() {
    const char* value = std::getenv("VELKA_PDF_DEBUG_DIR");
    if (!value || !platform::text::utf8::is_valid(value)) return std::nullopt;
    auto trimmed = platform::text::trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    return std::filesystem::path(std::string(trimmed));
}

asio::awaitable<Result<void>> write_debug_screenshot(std::filesystem::path dir, std::uint32_t page, std::string image) {
    // The job owns the folder and the image, because it runs on a pool thread.
    auto job = [dir = std::move(dir), page, image = std::move(image)]() -> Result<void> {
        if (auto made = make_private_dirs(dir); !made) return made;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        // Page 7 at 1700000000000 ms becomes page-0007-1700000000000.png, so names sort by page up
        // to 9999 and later runs get names of their own. A clock set before 1970 counts as 0,
        // which keeps a minus sign out of the name.
        auto file = dir / fmt::format("page-{:04}-{}.png", page, std::max<long long>(ms, 0));
        // O_NOFOLLOW makes the open fail if the file name is a symbolic link. The mode given here
        // applies only to a new file and is narrowed by the umask, so fchmod sets it again on the
        // open file.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected(os_error());
        ::fchmod(fd, 0600);
        std::string_view rest = image;
        // A write may take fewer bytes than offered: if 4096 of 10000 are written, the next round
        // offers the remaining 5904.
        while (!rest.empty()) {
            ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // errno is read before the close can change it.
                auto failure = os_error();
                ::close(fd);
                return std::unexpected(std::move(failure));
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
        log::debug(kTarget, "Wrote PDF debug screenshot", {{"file_path", file.native()}, {"size", image.size()}});
        return {};
    };
    co_return co_await run_blocking(std::move(job));
}

// Images come back in the order of the requested pages, and a page listed twice is rendered twice.
// The first page that fails ends the call, and the images made so far are dropped.
asio::awaitable<Result<std::vector<std::string>>> render_pdf_pages(std::filesystem::path path,
                                                                   std::vector<std::uint32_t> pages) {
    if (!path.is_absolute()) co_return std::unexpected(AppError::processing("Unable to construct PDF file URL"));
    auto bytes = co_await read_whole_file(path.native());
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // Shared so that each page's job keeps the PDF bytes alive without copying them; const because
    // the jobs only read them.
    auto document = std::make_shared<const std::string>(std::move(*bytes));
    std::vector<std::string> images;
    images.reserve(pages.size());
    for (std::size_t index = 0; index < pages.size(); ++index) {
        const std::uint32_t page = pages[index];
        // One job per page frees the pool thread between pages, so other blocking work gets its
        // turn during a long document.
        auto job = [document, page]() -> Result<std::string> {
            auto png = poppler_render_page(*document, page, kRenderWidth, kRenderHeight);
            if (!png) return std::unexpected(AppError::processing(fmt::format("Failed to render PDF page {}: {}", page, png.error())));
            return std::move(*png);
        };
        auto image = co_await run_blocking(std::move(job));
        if (!image) co_return std::unexpected(std::move(image.error()));
        log::debug(kTarget, "Captured PDF page screenshot", {{"page", page}, {"bytes", image->size()}, {"page_index", index}});
        if (image->size() < kSmallImageBytes)
            log::warn(kTarget, "Screenshot size below threshold; check rendering output", {{"page", page}, {"bytes", image->size()}});
        if (auto dir = pdf_debug_dir()) {
            // The image is copied here because the original is still to be returned. A failed
            // debug write is only logged and does not stop the rendering.
            auto written = co_await write_debug_screenshot(*dir, page, *image);
            if (!written)
                log::warn(kTarget, "Failed to write debug screenshot to disk", {{"page", page}, {"error", written.error().display()}});
        }
        images.push_back(std::move(*image));
    }
    co_return images;
}

}  // namespace ingestion_pipeline::utils::pdf_ingestion
