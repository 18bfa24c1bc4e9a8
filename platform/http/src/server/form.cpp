/*
 * Decodes url-encoded text into name and value pairs, then converts them to typed values by a
 * table of rules. decode_form splits and decodes the text, which read_form_pairs supplies from a
 * request body once the content type is accepted. read_fields matches the pairs to the rules,
 * using convert for fields that were sent and absent for the rest. Bad fields come back as message
 * strings, which query_refusal and form_refusal wrap in a 400 or a 422.
 */
#include "platform/http/server/form.hpp"

#include <nlohmann/json.hpp>

#include "percent.hpp"

namespace platform::http {
namespace {

std::string decode_component(std::string_view raw) {
    std::string spaced(raw);
    // Plus signs become spaces before percent-decoding, so an encoded plus survives: "a+b%2Bc"
    // gives "a b+c".
    for (auto& c : spaced)
        if (c == '+') c = ' ';
    return percent::to_utf8_lossy(percent::decode(spaced));
}

// Unsigned integers read as the usual "+digits" form, failing at the first bad character.
template <class N>
std::expected<N, std::string> parse_unsigned(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    // A lone sign is caught here, since stripping the "+" below would leave no digits and yield 0.
    // "-5" needs no case of its own: the loop rejects the minus.
    if ((text == "+") || (text == "-")) return std::unexpected("invalid digit found in string");
    if (text.front() == '+') text.remove_prefix(1);
    N value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        N digit = static_cast<N>(c - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap silently. For 32 bits,
        // after 429496729 a digit 5 passes (bound 429496729) but 6 fails (bound 429496728), so
        // 4294967295 is the largest value accepted.
        if (value > (std::numeric_limits<N>::max() - digit) / 10)
            return std::unexpected("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

std::expected<std::vector<std::string>, std::string> parse_text_list(const std::string& text) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!parsed.is_array()) return std::unexpected("invalid type: " + std::string(parsed.type_name()) + ", expected a sequence");
    std::vector<std::string> list;
    for (const auto& element : parsed) {
        // One element of another type refuses the whole list: ["a", 1] gives "invalid type:
        // number, expected a string".
        if (!element.is_string())
            return std::unexpected("invalid type: " + std::string(element.type_name()) + ", expected a string");
        list.push_back(element.get<std::string>());
    }
    return list;
}

// Converts a field that was sent. Each optional kind must yield the same alternative here as in
// absent, so that a reader of the values finds one type per kind.
std::expected<FieldValue, std::string> convert(FieldKind kind, const std::string& value) {
    switch (kind) {
    case FieldKind::RequiredText: return FieldValue(value);
    case FieldKind::OptionalText: return FieldValue(std::optional<std::string>(value));
    case FieldKind::OptionalTextBlankAsNone:
        // An empty value counts as not given here, whereas OptionalText keeps it as an empty
        // string that is present.
        return FieldValue(value.empty() ? std::optional<std::string>() : std::optional<std::string>(value));
    // A number sent empty is an error, not an absence: parse_unsigned refuses empty text.
    case FieldKind::PageNumber: {
        auto number = parse_unsigned<std::uint64_t>(value);
        if (!number) return std::unexpected(number.error());
        return FieldValue(std::optional<std::uint64_t>(*number));
    }
    case FieldKind::Count: {
        auto number = parse_unsigned<std::uint32_t>(value);
        if (!number) return std::unexpected(number.error());
        return FieldValue(std::optional<std::uint32_t>(*number));
    }
    case FieldKind::Flag:
        if (value == "true") return FieldValue(std::optional<bool>(true));
        if (value == "false") return FieldValue(std::optional<bool>(false));
        return std::unexpected("provided string was not `true` or `false`");
    // Anything but "on" reads as false without an error, unlike Flag, which refuses unknown words.
    case FieldKind::Checkbox: return FieldValue(value == "on");
    case FieldKind::TextList: {
        auto list = parse_text_list(value);
        if (!list) return std::unexpected(list.error());
        return FieldValue(std::move(*list));
    }
    }
    return std::unexpected("unknown field kind");
}

// The value for a field that was not sent. std::monostate marks a kind that may not be left out;
// read_fields turns it into the missing-field message.
FieldValue absent(FieldKind kind) {
    switch (kind) {
    case FieldKind::OptionalText:
    case FieldKind::OptionalTextBlankAsNone: return std::optional<std::string>();
    case FieldKind::PageNumber: return std::optional<std::uint64_t>();
    case FieldKind::Count: return std::optional<std::uint32_t>();
    case FieldKind::Flag: return std::optional<bool>();
    case FieldKind::Checkbox: return false;
    case FieldKind::RequiredText:
    case FieldKind::TextList: break;
    }
    return std::monostate();
}

}  // namespace

// Splitting comes before decoding, so an encoded "&" or "=" stays inside its name or value. Pairs
// keep their order and duplicates: "a=1&&b" gives a with "1" and b with an empty value.
std::vector<FormPair> decode_form(std::string_view input) {
    std::vector<FormPair> pairs;
    while (!input.empty()) {
        auto amp = input.find('&');
        std::string_view piece = input.substr(0, amp);
        input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first "=" separates, so "a=b=c" gives the value "b=c".
        auto eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.push_back({decode_component(name), decode_component(value)});
    }
    return pairs;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    std::string message = "unknown field `" + std::string(name) + "`, expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) message += ", ";
        message += "`" + std::string(expected[i]) + "`";
    }
    return message;
}

// values runs parallel to rules and must be at least as long. The first failure returns at once,
// leaving values partly written, so they are usable only on success.
std::expected<void, std::string> read_fields(std::span<const FieldRule> rules, const std::vector<FormPair>& pairs,
                                             std::span<FieldValue> values) {
    std::vector<bool> filled(rules.size(), false);
    for (const auto& pair : pairs) {
        std::size_t i = 0;
        while (i < rules.size() && rules[i].name != pair.name) ++i;
        // A name that no rule lists is skipped, not refused.
        if (i == rules.size()) continue;
        // Checked before converting, so a repeated field is reported as a duplicate even when its
        // second value is malformed.
        if (filled[i]) return std::unexpected(duplicate_field(rules[i].name));
        auto value = convert(rules[i].kind, pair.value);
        if (!value) return std::unexpected(std::string(rules[i].name) + ": " + value.error());
        values[i] = std::move(*value);
        filled[i] = true;
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (filled[i]) continue;
        values[i] = absent(rules[i].kind);
        if (std::holds_alternative<std::monostate>(values[i])) return std::unexpected(missing_field(rules[i].name));
    }
    return {};
}

Response query_refusal(std::string_view message) {
    return Response::text(beast_http::status::bad_request, "Failed to deserialize query string: " + std::string(message));
}

Response form_refusal(std::string_view message) {
    return Response::text(beast_http::status::unprocessable_entity,
                          "Failed to deserialize form body: " + std::string(message));
}

asio::awaitable<std::expected<std::vector<FormPair>, Response>> read_form_pairs(Request& request) {
    auto content_type = request.header(beast_http::field::content_type);
    // Matching the prefix lets parameters such as "; charset=utf-8" follow the type. A mismatch is
    // answered with 415 before the body is read.
    if (!content_type || !is_header_text(*content_type) ||
        !content_type->starts_with("application/x-www-form-urlencoded")) {
        co_return std::unexpected(Response::text(beast_http::status::unsupported_media_type,
                                                 "Form requests must have `Content-Type: "
                                                 "application/x-www-form-urlencoded`"));
    }
    auto body = co_await request.read_body();
    if (!body) {
        auto status = body.error().kind == BodyError::Kind::TooLarge ? beast_http::status::payload_too_large
                                                                      : beast_http::status::bad_request;
        co_return std::unexpected(
            Response::text(status, "Failed to buffer the request body: " + body.error().reason));
    }
    co_return decode_form(*body);
}

}  // namespace platform::http
