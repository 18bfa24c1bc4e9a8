/*
 * Holds a payload as one of three plain structs in a std::variant and converts it to and from its
 * stored, template and debug forms. Each struct lists its keys in fields(), and
 * ValueCodec<IngestionPayload> adds the outer layer: it visits the variant, takes the
 * alternative's name from payload_variant_name and leaves the inner fields to that struct's own
 * codec. Reading goes the other way, from the single key to the struct to build, so the names in
 * read must stay equal to those payload_variant_name gives, or stored payloads no longer read
 * back.
 */
#pragma once
// IngestionPayload: what one ingestion task ingests, a web address, a text or one stored file,
// each with the submission's context note, category and owner. Stored and handed to templates
// as an object with one key, the variant's name, holding the variant's fields by name.

#include <string>
#include <utility>
#include <variant>

#include "common/storage/types/file_info.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

struct UrlPayload {
    std::string url;
    std::string context;
    std::string category;
    std::string user_id;

    // The quoted names, not the C++ members, are the keys of the stored form; changing one affects
    // rows already written.
    static constexpr auto fields() {
        return std::tuple{field("url", &UrlPayload::url), field("context", &UrlPayload::context),
                          field("category", &UrlPayload::category), field("user_id", &UrlPayload::user_id)};
    }
    bool operator==(const UrlPayload&) const = default;
};

struct TextPayload {
    std::string text;
    std::string context;
    std::string category;
    std::string user_id;

    static constexpr auto fields() {
        return std::tuple{field("text", &TextPayload::text), field("context", &TextPayload::context),
                          field("category", &TextPayload::category), field("user_id", &TextPayload::user_id)};
    }
    bool operator==(const TextPayload&) const = default;
};

struct FilePayload {
    FileInfo file_info;
    std::string context;
    std::string category;
    std::string user_id;

    static constexpr auto fields() {
        return std::tuple{field("file_info", &FilePayload::file_info), field("context", &FilePayload::context),
                          field("category", &FilePayload::category), field("user_id", &FilePayload::user_id)};
    }
    bool operator==(const FilePayload&) const = default;
};

// The variants in their order: Url, Text, File.
struct IngestionPayload {
    using Url = UrlPayload;
    using Text = TextPayload;
    using File = FilePayload;

    // A default-made payload holds the first alternative, a Url with four empty strings, so
    // reordering the list changes what a fresh IngestionPayload is.
    std::variant<Url, Text, File> value;

    bool operator==(const IngestionPayload&) const = default;
};

namespace detail {
template <class V>
constexpr std::string_view payload_variant_name() {
    // The last branch takes whatever is neither Url nor Text, so a fourth variant needs a branch
    // of its own here or it would be written under "File".
    if constexpr (std::is_same_v<V, UrlPayload>) return "Url";
    else if constexpr (std::is_same_v<V, TextPayload>) return "Text";
    else return "File";
}
}  // namespace detail

template <>
struct ValueCodec<IngestionPayload> {
    static surreal::Value write(const IngestionPayload& payload) {
        return std::visit(
            [](const auto& variant) {
                using V = std::remove_cvref_t<decltype(variant)>;
                surreal::Object out;
                out.append(std::string(detail::payload_variant_name<V>()), ValueCodec<V>::write(variant));
                return surreal::Value(std::move(out));
            },
            payload.value);
    }
    static ReadResult<IngestionPayload> read(const surreal::Value& value) {
        const auto* object = value.as_object();
        if (!object) return std::unexpected(invalid_type(value, "a map with one key: Url, Text or File"));
        // Exactly one key is accepted, since two would leave the variant ambiguous: an object with
        // both "Url" and "Text" gives "invalid length 2, expected …", an empty one "invalid length
        // 0, expected …". The check also makes dereferencing begin() below valid.
        if (object->size() != 1)
            return std::unexpected("invalid length " + std::to_string(object->size()) +
                                   ", expected a map with one key: Url, Text or File");
        const auto& [key, inner] = *object->begin();
        // V appears in no parameter and cannot be deduced, hence the explicit operator() calls
        // below. A failure inside the variant's fields is passed on unchanged.
        auto as = [&]<class V>() -> ReadResult<IngestionPayload> {
            auto read = ValueCodec<V>::read(inner);
            if (!read) return std::unexpected(std::move(read.error()));
            return IngestionPayload{std::move(*read)};
        };
        // Names match exactly, case included: "url" falls through to the unknown variant error.
        if (key == "Url") return as.template operator()<UrlPayload>();
        if (key == "Text") return as.template operator()<TextPayload>();
        if (key == "File") return as.template operator()<FilePayload>();
        return std::unexpected(unknown_variant(key, {"Url", "Text", "File"}));
    }
    static jinja::Value to_template(const IngestionPayload& payload) {
        return std::visit(
            [](const auto& variant) {
                using V = std::remove_cvref_t<decltype(variant)>;
                jinja::Map out;
                out.insert(std::string(detail::payload_variant_name<V>()), ValueCodec<V>::to_template(variant));
                return jinja::Value(std::move(out));
            },
            payload.value);
    }
    static void debug(std::string& out, const IngestionPayload& payload) {
        std::visit(
            [&](const auto& variant) {
                using V = std::remove_cvref_t<decltype(variant)>;
                // The struct's codec prints its own type name first, so its text goes to a scratch
                // string rather than straight into out, which may already hold earlier output.
                std::string inner;
                ValueCodec<V>::debug(inner, variant);
                // "UrlPayload { … }" reads as "Url { … }"
                out += detail::payload_variant_name<V>();
                // Cuts at the first space, the one after the type name, and keeps it as the
                // separator; spaces inside field values come later and don't matter. The inner
                // text must contain a space, as substr throws when find gives npos.
                out += inner.substr(inner.find(' '));
            },
            payload.value);
    }
};

}  // namespace common::storage::types
