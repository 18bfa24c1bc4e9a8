/*
 * Turns a decoded domain into lower-case ASCII or an error. Plain ASCII names with no "xn--" label
 * are just lower-cased; the rest go through ICU's UTS #46 processing, in a buffer that is enlarged
 * once if it proves too small. Both routes then meet the same two checks, for an empty result and
 * for forbidden characters.
 */
#include <algorithm>
#include <climits>

#include <unicode/uidna.h>

#include "url/ascii.hpp"
#include "url/host_parsing.hpp"

namespace platform::text::detail {
namespace {

// CheckBidi, CheckJoiners and nontransitional processing on; UseSTD3ASCIIRules off.
constexpr std::uint32_t kIdnaOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE;

// ICU always checks hyphens and DNS lengths; the URL rules turn both checks off.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The instance is immutable and may be shared by threads; it lives as long as the process.
const UIDNA* uts46() {
    // The lambda runs once, on first use; a failed open stays null, and uts46_to_ascii then
    // returns an error on each call.
    static const UIDNA* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(kIdnaOptions, &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

bool is_forbidden_domain_code_point(char c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // controls.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
    constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
    return kForbidden.find(c) != std::string_view::npos;
}

// Such labels are ASCII already, but ICU still has to check their Punycode, so they rule out the
// fast path. The prefix must open a label: "a.XN--b" matches, "axn--b" does not.
bool has_punycode_label(std::string_view domain) {
    for (std::size_t start = 0; start <= domain.size();) {
        auto dot = domain.find('.', start);
        std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) return true;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return false;
}

std::expected<std::string, UrlError> uts46_to_ascii(std::string_view domain) {
    const UIDNA* idna = uts46();
    // The size limit keeps both the input length and the doubled buffer size within the int32_t
    // that ICU takes.
    if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::unexpected(UrlError::domain_to_ascii);
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the full length it needs, so the second attempt has room.
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
            return std::unexpected(UrlError::domain_to_ascii);
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::unexpected(UrlError::domain_to_ascii);
}

}  // namespace

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    std::string result;
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && !has_punycode_label(domain)) {
        result.resize(domain.size());
        std::transform(domain.begin(), domain.end(), result.begin(), ascii_lower);
    } else {
        auto mapped = uts46_to_ascii(domain);
        if (!mapped) return mapped;
        result = std::move(*mapped);
    }
    // Empty labels are ignored as ICU errors, so a name made only of dropped characters, such as
    // U+00AD, arrives here empty.
    if (result.empty()) return std::unexpected(UrlError::domain_to_ascii);
    // Checked after mapping, because a full-width percent sign (U+FF05) turns into a plain %
    // there.
    if (std::any_of(result.begin(), result.end(), is_forbidden_domain_code_point)) {
        return std::unexpected(UrlError::domain_invalid_code_point);
    }
    return result;
}

}  // namespace platform::text::detail
