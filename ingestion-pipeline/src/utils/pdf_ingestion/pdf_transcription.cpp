// Rendered PDF pages to Markdown with the vision model: four pages per request, a stricter
// second prompt when the first answer is unusable.

#include <unicode/utf8.h>

#include <cctype>

#include "common/storage/types/system_settings.hpp"
#include "ingestion_pipeline/utils/pdf_ingestion.hpp"
#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"

namespace ingestion_pipeline::utils::pdf_ingestion {
namespace {

namespace log = platform::log;
namespace openai = platform::openai;
using common::storage::types::SystemSettings;

// Bounds the images in one request; ten pages go out as batches of 4, 4 and 2.
constexpr std::size_t kPagesPerBatch = 4;
// Counts the first try, so a batch is sent at most twice.
constexpr std::size_t kAttempts = 2;
constexpr std::size_t kSmallPayload = 80;
constexpr std::size_t kPreviewLimit = 500;
// In code points, so that answers in any script are measured alike.
constexpr std::size_t kRefusalLength = 200;

constexpr std::string_view kFirstPrompt =
    "Convert these PDF pages to clean Markdown. Preserve headings, lists, tables, blockquotes, code fences, and "
    "inline formatting. Keep the original reading order, avoid commentary, and do NOT wrap the entire response in a "
    "Markdown code block.";
constexpr std::string_view kSecondPrompt =
    "You must transcribe the provided PDF page images into accurate Markdown. The images are already supplied, so do "
    "not respond that you cannot view them. Extract all visible text, tables, and structure, and do NOT wrap the "
    "overall response in a Markdown code block.";

// Shortens an answer for the debug log without splitting a character. U8_NEXT moves i past one
// whole UTF-8 sequence, and the bytes from start to i are copied as they are. The limit counts
// code points here, so 500 characters of three bytes each give 1500 bytes.
std::string preview_of(const std::string& content) {
    if (content.size() <= kPreviewLimit) return content;
    std::string out;
    std::size_t taken = 0;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(content.size());
    while (i < length && taken < kPreviewLimit) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT(content.data(), i, length, c);
        out.append(content, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        ++taken;
    }
    return out + "\u2026";
}

}  // namespace

// Judges an answer by its trimmed text: empty is unusable, and a short one is unusable if it
// contains a refusal phrase. With 199 code points the word "cannot" rejects it; with 200 the
// phrases are not looked for.
bool is_low_quality_response(std::string_view answer) {
    auto trimmed = platform::text::trim_white_space(answer);
    if (trimmed.empty()) return true;
    // Only a short answer can be a refusal; a long transcription may well say "cannot".
    if (platform::text::code_point_count(trimmed) >= kRefusalLength) return false;
    std::string lower(trimmed);
    // The cast to unsigned char is required, since tolower is undefined for the negative values
    // that bytes of non-ASCII text can have as char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("unable to") != std::string::npos || lower.find("cannot") != std::string::npos;
}

// Encodes the images in page order, one string per page. A tiny payload is only logged and is
// still sent; the batch number serves that log entry alone.
std::vector<std::string> encode_page_image(const std::vector<std::string>& batch, std::size_t batch_number) {
    std::vector<std::string> encoded;
    encoded.reserve(batch.size());
    for (std::size_t index = 0; index < batch.size(); ++index) {
        encoded.push_back(platform::text::base64_encode(batch[index]));
        if (encoded.back().size() < kSmallPayload)
            log::warn(kTarget, "Encoded PDF image payload unusually small",
                      {{"batch", batch_number}, {"page_index", index}, {"encoded_bytes", encoded.back().size()}});
    }
    return encoded;
}

// Works through the pages batch by batch, strictly in order, and joins the answers. One batch
// without a usable answer fails the whole document, so a caller never gets a transcription with a
// gap. An empty page list yields an empty string without a request.
asio::awaitable<Result<std::string>> transcribe_pdf_pages(std::vector<std::string> pages, const SurrealDbClient& db,
                                                          const openai::Client& client) {
    // Read once, so all batches of a document use the same model even if the settings change
    // meanwhile.
    auto settings = co_await SystemSettings::get_current(db);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    log::debug(kTarget, "Preparing vision batches for PDF conversion", {{"pages", pages.size()}});
    std::vector<std::string> answers;
    for (std::size_t first = 0, batch = 0; first < pages.size(); first += kPagesPerBatch, ++batch) {
        // Moves the images out of pages instead of copying them. The min keeps the end iterator in
        // range: with 10 pages the third batch starts at 8 and ends at 10, not 12.
        std::vector<std::string> images(std::make_move_iterator(pages.begin() + static_cast<std::ptrdiff_t>(first)),
                                        std::make_move_iterator(pages.begin() + static_cast<std::ptrdiff_t>(
                                                                                    std::min(first + kPagesPerBatch, pages.size()))));
        std::size_t bytes = 0;
        for (const auto& image : images) bytes += image.size();
        log::debug(kTarget, "Encoding PDF images for vision batch", {{"batch", batch}, {"pages", images.size()}, {"bytes", bytes}});
        auto encoded = encode_page_image(images, batch);
        // The raw images are not needed once encoded; dropping them keeps both forms from staying
        // in memory during the requests.
        images.clear();

        std::optional<std::string> accepted;
        bool last_low_quality = false;
        for (std::size_t attempt = 0; attempt < kAttempts && !accepted; ++attempt) {
            std::vector<openai::ContentPart> parts;
            parts.push_back(openai::ContentPart::of_text(std::string(attempt == 0 ? kFirstPrompt : kSecondPrompt)));
            // The encoded pages are copied into the parts, so they are still there for a second
            // attempt.
            for (const auto& page : encoded) parts.push_back(openai::ContentPart::of_image("data:image/png;base64," + page, "high"));
            openai::ChatRequest request;
            request.model = settings->image_processing_model;
            request.messages.push_back(openai::ChatMessage::user(std::move(parts)));
            auto answer = co_await client.chat(request);
            // A failed call ends the transcription at once; the second attempt is for answers that
            // arrive but cannot be used.
            if (!answer) co_return std::unexpected(AppError(std::move(answer.error())));
            // Reset for each answer so that the final error describes the last one. A refusal
            // followed by a response with zero choices is reported as no usable Markdown, not as a
            // failed transcription.
            last_low_quality = false;
            if (answer->choices.empty()) {
                log::warn(kTarget, "Vision response contained zero choices", {{"batch", batch}, {"attempt", attempt}});
                continue;
            }
            const auto& content = answer->choices.front().content;
            if (!content) {
                log::warn(kTarget, "Vision response missing content field", {{"batch", batch}, {"attempt", attempt}});
                continue;
            }
            log::debug(kTarget, "Received Markdown response for PDF batch",
                       {{"batch", batch}, {"attempt", attempt}, {"response_chars", content->size()}});
            log::debug(kTarget, "Vision response content preview",
                       {{"batch", batch}, {"attempt", attempt}, {"preview", preview_of(*content)}});
            if (is_low_quality_response(*content)) {
                log::warn(kTarget, "Vision model returned low quality response", {{"batch", batch}, {"attempt", attempt}});
                last_low_quality = true;
                continue;
            }
            // Copied into its own string because the answer it comes from ends with this
            // iteration; setting it also ends the loop.
            accepted = std::string(platform::text::trim_white_space(*content));
        }
        if (!accepted) {
            if (last_low_quality)
                co_return std::unexpected(AppError::processing("Vision model failed to transcribe PDF page contents"));
            co_return std::unexpected(AppError::processing("Vision model did not return usable Markdown"));
        }
        answers.push_back(std::move(*accepted));
    }
    std::string out;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += answers[i];
    }
    co_return out;
}

}  // namespace ingestion_pipeline::utils::pdf_ingestion
