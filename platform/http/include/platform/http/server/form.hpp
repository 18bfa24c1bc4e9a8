#pragma once
// URL-encoded forms and query strings read into small typed records.
//
// A record lists its fields once, in order, with their kinds:
//
//   struct ContentFilterParams {
//       std::optional<std::string> category;
//       std::optional<std::uint64_t> page;
//       static constexpr std::array fields{
//           FormField<ContentFilterParams>{"category", &ContentFilterParams::category},
//           FormField<ContentFilterParams>{"page", &ContentFilterParams::page},
//       };
//   };
//   asio::awaitable<Response> show(Query<ContentFilterParams> query);
//
// The member type gives the kind: std::string required text; std::optional<std::string> optional
// text (or, with FieldKind::OptionalTextBlankAsNone, none for an empty value);
// std::optional<std::uint64_t> page number; std::optional<std::uint32_t> count;
// std::optional<bool> flag ("true"/"false"); bool checkbox ("on" is true, absent false);
// std::vector<std::string> a JSON array of strings.
//
// A record with a reader of its own provides instead
//   static std::expected<T, std::string> from_form_pairs(const std::vector<FormPair>&);
// returning the reading message on failure.
//
// Refusals are plain text: Query 400 "Failed to deserialize query string: <message>"; Form 415
// without the form content type (body unread), 413/400 when the body cannot be buffered, 422
// "Failed to deserialize form body: <message>".

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/server/handler.hpp"
#include "platform/http/server/request.hpp"
#include "platform/http/server/response.hpp"

namespace platform::http {

struct FormPair {
    std::string name;
    std::string value;
};

// application/x-www-form-urlencoded parsing: "&"-separated pieces, empty ones skipped, the first
// "=" splits name and value, "+" is a space, percent escapes decoded, bad UTF-8 becomes U+FFFD.
std::vector<FormPair> decode_form(std::string_view input);

// The reading messages, for readers of their own.
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);

enum class FieldKind {
    RequiredText,
    OptionalText,
    OptionalTextBlankAsNone,
    PageNumber,
    Count,
    Flag,
    Checkbox,
    TextList,
};

// One converted value, before it is stored into the record.
using FieldValue = std::variant<std::monostate, std::string, std::optional<std::string>,
                                std::optional<std::uint64_t>, std::optional<std::uint32_t>,
                                std::optional<bool>, bool, std::vector<std::string>>;

struct FieldRule {
    std::string_view name;
    FieldKind kind;
};

// Fills values (one per rule, in rule order) from the pairs; the reading message on failure.
std::expected<void, std::string> read_fields(std::span<const FieldRule> rules,
                                             const std::vector<FormPair>& pairs,
                                             std::span<FieldValue> values);

template <class R>
struct FormField {
    using Target = std::variant<std::string R::*, std::optional<std::string> R::*,
                                std::optional<std::uint64_t> R::*, std::optional<std::uint32_t> R::*,
                                std::optional<bool> R::*, bool R::*, std::vector<std::string> R::*>;

    constexpr FormField(std::string_view n, std::string R::*m) : name(n), kind(FieldKind::RequiredText), target(m) {}
    constexpr FormField(std::string_view n, std::optional<std::string> R::*m,
                        FieldKind k = FieldKind::OptionalText)
        : name(n), kind(k), target(m) {}
    constexpr FormField(std::string_view n, std::optional<std::uint64_t> R::*m) : name(n), kind(FieldKind::PageNumber), target(m) {}
    constexpr FormField(std::string_view n, std::optional<std::uint32_t> R::*m) : name(n), kind(FieldKind::Count), target(m) {}
    constexpr FormField(std::string_view n, std::optional<bool> R::*m) : name(n), kind(FieldKind::Flag), target(m) {}
    constexpr FormField(std::string_view n, bool R::*m) : name(n), kind(FieldKind::Checkbox), target(m) {}
    constexpr FormField(std::string_view n, std::vector<std::string> R::*m) : name(n), kind(FieldKind::TextList), target(m) {}

    std::string_view name;
    FieldKind kind;
    Target target;
};

// Reads a record from decoded pairs; the reading message on failure.
template <class R>
std::expected<R, std::string> read_record(const std::vector<FormPair>& pairs) {
    if constexpr (requires { R::from_form_pairs(pairs); }) {
        return R::from_form_pairs(pairs);
    } else {
        constexpr auto& fields = R::fields;
        std::array<FieldRule, fields.size()> rules{};
        for (std::size_t i = 0; i < fields.size(); ++i) rules[i] = {fields[i].name, fields[i].kind};
        std::array<FieldValue, fields.size()> values{};
        if (auto read = read_fields(rules, pairs, values); !read) return std::unexpected(read.error());
        R record{};
        for (std::size_t i = 0; i < fields.size(); ++i) {
            std::visit(
                [&](auto member) {
                    using Member = std::remove_cvref_t<decltype(record.*member)>;
                    record.*member = std::get<Member>(std::move(values[i]));
                },
                fields[i].target);
        }
        return record;
    }
}

// The shared steps of Form: the content-type check, the buffered body, the decoded pairs.
asio::awaitable<std::expected<std::vector<FormPair>, Response>> read_form_pairs(Request& request);
Response query_refusal(std::string_view message);
Response form_refusal(std::string_view message);

template <class R>
class Query {
public:
    explicit Query(R value) : value_(std::move(value)) {}
    R& operator*() { return value_; }
    R* operator->() { return &value_; }

    static std::expected<Query, Response> from_request(Request& request) {
        auto record = read_record<R>(decode_form(request.query().value_or("")));
        if (!record) return std::unexpected(query_refusal(record.error()));
        return Query(std::move(*record));
    }

private:
    R value_;
};

template <class R>
class Form {
public:
    explicit Form(R value) : value_(std::move(value)) {}
    R& operator*() { return value_; }
    R* operator->() { return &value_; }

    static asio::awaitable<std::expected<Form, Response>> from_request(Request& request) {
        auto pairs = co_await read_form_pairs(request);
        if (!pairs) co_return std::unexpected(std::move(pairs.error()));
        auto record = read_record<R>(*pairs);
        if (!record) co_return std::unexpected(form_refusal(record.error()));
        co_return Form(std::move(*record));
    }

private:
    R value_;
};

template <class R>
inline constexpr bool reads_body<Form<R>> = true;

}  // namespace platform::http
