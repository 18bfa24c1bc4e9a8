/*
 * Turns one submission into separate payloads, at most one for the text or address and one for
 * each file, and converts a payload to and from its stored form. A payload holds one of several
 * variants; stored and template values are maps with a single entry, whose key names the variant
 * and whose value is written by that variant's own codec.
 */
#include "common/storage/types/ingestion_payload.hpp"

#include <array>

#include "platform/log/log.hpp"
#include "platform/text/url.hpp"

namespace common::storage::types {
namespace {

constexpr std::string_view kLogTarget = "common::storage::types::ingestion_payload";
// The order must be that of the alternatives in the payload's variant, because write and
// to_template pick the name by index(). read compares against the same spellings, so a changed
// name would make stored payloads unreadable.
constexpr auto kVariantNames = std::to_array<std::string_view>({"Url", "Text", "File"});

// Only web addresses are fetched: "file:///etc/passwd", "javascript:…" or a note headed
// "Todo: call Bob" parse as URLs too, and stay text.
std::optional<std::string> web_address(const std::string& content) {
    auto url = platform::text::Url::parse(content);
    if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
    // An address without a host has nothing to fetch from and is treated as text.
    if (!url->host() || url->host()->serialized().empty()) return std::nullopt;
    // Returns the parsed form, so the stored address may be spelled differently from the input.
    return url->href();
}

// Reads the fields with the variant's own codec and wraps the result, passing a read error on
// unchanged.
template <class Variant>
ReadResult<IngestionPayload> read_variant(const surreal::Value& fields) {
    auto read = ValueCodec<Variant>::read(fields);
    if (!read) return std::unexpected(std::move(read.error()));
    return IngestionPayload{std::move(*read)};
}

}  // namespace

// Context, category and user are copied into every payload, so each can be processed on its own.
// The text or address comes first, then the files in their given order.
Result<std::vector<IngestionPayload>> IngestionPayload::create_ingestion_payload(std::optional<std::string> content,
                                                                                 std::string context,
                                                                                 std::string category,
                                                                                 std::vector<FileInfo> files,
                                                                                 std::string user_id) {
    std::vector<IngestionPayload> payloads;
    // One more than the files, for the payload that content may add.
    payloads.reserve(files.size() + 1);
    if (content) {
        if (auto url = web_address(*content)) {
            platform::log::info(kLogTarget, "Detected URL: " + *url);
            payloads.push_back({Url{std::move(*url), context, category, user_id}});
        } else if (content->size() > 2) {
            // Text of one or two bytes is dropped without an error: "ok" sent with one file gives
            // just the file's payload, and "ok" sent alone ends in the not-found error below. The
            // size is in bytes, so a single three-byte character is enough to pass.
            platform::log::info(kLogTarget, "Treating input as plain text");
            payloads.push_back({Text{std::move(*content), context, category, user_id}});
        }
    }
    for (auto& file : files) payloads.push_back({File{std::move(file), context, category, user_id}});
    if (payloads.empty()) return std::unexpected(AppError::not_found("No valid content or files provided"));
    return payloads;
}

// A text payload becomes {"Text": {...}}, the shape that read expects back.
surreal::Value ValueCodec<IngestionPayload>::write(const IngestionPayload& payload) {
    surreal::Object out;
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            out.append(std::string(kVariantNames[payload.value.index()]), ValueCodec<V>::write(variant));
        },
        payload.value);
    return out;
}

ReadResult<IngestionPayload> ValueCodec<IngestionPayload>::read(const surreal::Value& value) {
    const auto* object = value.as_object();
    // Exactly one entry is required; with none or several there would be no telling which variant
    // is meant.
    if (!object || object->size() != 1) return std::unexpected(invalid_type(value, "a map with one variant name"));
    const auto& [name, fields] = object->entries().front();
    if (name == "Url") return read_variant<IngestionPayload::Url>(fields);
    if (name == "Text") return read_variant<IngestionPayload::Text>(fields);
    if (name == "File") return read_variant<IngestionPayload::File>(fields);
    return std::unexpected(unknown_variant(name, {kVariantNames.begin(), kVariantNames.end()}));
}

jinja::Value ValueCodec<IngestionPayload>::to_template(const IngestionPayload& payload) {
    jinja::Map out;
    std::visit(
        [&](const auto& variant) {
            using V = std::decay_t<decltype(variant)>;
            out.insert(std::string(kVariantNames[payload.value.index()]), ValueCodec<V>::to_template(variant));
        },
        payload.value);
    return out;
}

// Prints the variant's fields without the variant name around them.
void ValueCodec<IngestionPayload>::debug(std::string& out, const IngestionPayload& payload) {
    std::visit([&](const auto& variant) { ValueCodec<std::decay_t<decltype(variant)>>::debug(out, variant); },
               payload.value);
}

}  // namespace common::storage::types
