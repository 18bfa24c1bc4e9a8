#pragma once
// What one ingestion task ingests: a web address, a piece of text, or one stored file, each with
// the submission's context note, category and owner. It lives only inside a task's `content`,
// written (and handed to templates) as a map with one key, the variant's name ("Url", "Text",
// "File"), holding the variant's fields: {"Url": {"url": …, "context": …, …}}.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

struct IngestionPayload {
    struct Url {
        std::string url;  // the serialised form the URL parser gives
        std::string context;
        std::string category;
        std::string user_id;

        static constexpr auto fields() {
            return std::tuple{field("url", &Url::url), field("context", &Url::context),
                              field("category", &Url::category), field("user_id", &Url::user_id)};
        }
        bool operator==(const Url&) const = default;
    };
    struct Text {
        std::string text;  // as submitted, not trimmed
        std::string context;
        std::string category;
        std::string user_id;

        static constexpr auto fields() {
            return std::tuple{field("text", &Text::text), field("context", &Text::context),
                              field("category", &Text::category), field("user_id", &Text::user_id)};
        }
        bool operator==(const Text&) const = default;
    };
    struct File {
        FileInfo file_info;
        std::string context;
        std::string category;
        std::string user_id;

        static constexpr auto fields() {
            return std::tuple{field("file_info", &File::file_info), field("context", &File::context),
                              field("category", &File::category), field("user_id", &File::user_id)};
        }
        bool operator==(const File&) const = default;
    };

    std::variant<Url, Text, File> value;

    bool operator==(const IngestionPayload&) const = default;

    // One submission as payloads: first a Url payload when the content is an http or https
    // address with a host (stored in the parser's serialised form), else a Text payload when the
    // content is longer than 2 bytes; then one File payload per file, in order. NotFound "No valid
    // content or files provided" when that gives nothing. Touches no database.
    static Result<std::vector<IngestionPayload>> create_ingestion_payload(std::optional<std::string> content,
                                                                          std::string context, std::string category,
                                                                          std::vector<FileInfo> files,
                                                                          std::string user_id);
};

// The one-key map form, read strictly: exactly one key, spelt as a variant name.
template <>
struct ValueCodec<IngestionPayload> {
    static surreal::Value write(const IngestionPayload& payload);
    static ReadResult<IngestionPayload> read(const surreal::Value& value);
    static jinja::Value to_template(const IngestionPayload& payload);
    // Url { url: "…", context: "…", category: "…", user_id: "…" }
    static void debug(std::string& out, const IngestionPayload& payload);
};

static_assert(HasCodec<IngestionPayload>);

}  // namespace common::storage::types
