/*
 * Takes one RPC message from raw bytes to the outcome its request gets. decode_answer yields an
 * object or a protocol error, answer_id tells which request it answers, and answer_of consumes it,
 * so the id has to be read first. query_entries then splits a `query` result into one entry per
 * statement.
 */
#include "answer.hpp"

#include <fmt/format.h>

#include "platform/surreal/cbor.hpp"

namespace platform::surreal::detail {

Error unexpected_shape(std::string_view method, const Value& result) {
    return Error::protocol(fmt::format("The database answered `{}` with an unexpected {}: {}", method,
                                       result.kind_name(), to_surql(result)));
}

std::expected<Value, Error> decode_answer(std::string_view bytes) {
    auto message = cbor::decode(bytes);
    if (!message)
        return std::unexpected(
            Error::protocol("The database sent an answer that is not valid CBOR: " + message.error().message));
    if (!message->as_object())
        return std::unexpected(
            Error::protocol("The database sent an answer that is not an object: " + to_surql(*message)));
    return message;
}

std::optional<std::uint64_t> answer_id(const Value& message) {
    auto n = message["id"].as_int();
    // A negative id counts as none, since the cast would wrap it: -1 would become
    // 18446744073709551615.
    if (!n || *n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
}

std::expected<Value, Error> answer_of(Value message) {
    if (const auto& error = message["error"]; !error.is_none()) {
        const auto* text = error["message"].as_text();
        // A missing code becomes 0, and an error without a text message is rendered whole, so its
        // details still reach the caller.
        return std::unexpected(Error::server(error["code"].as_int().value_or(0),
                                             text ? *text : to_surql(error)));
    }
    auto* object = message.as_object();
    Value* result = object ? object->find("result") : nullptr;
    return result ? std::move(*result) : Value();
}

std::expected<std::vector<QueryEntry>, Error> query_entries(Value result) {
    auto* statements = result.as_array();
    if (!statements) return std::unexpected(unexpected_shape("query", result));
    std::vector<QueryEntry> entries;
    entries.reserve(statements->size());
    for (auto& statement : *statements) {
        auto* object = statement.as_object();
        const std::string* status = object ? statement["status"].as_text() : nullptr;
        // One statement without a text status fails the whole result, and the entries gathered so
        // far are dropped.
        if (!status) return std::unexpected(unexpected_shape("query", statement));
        QueryEntry entry{*status, {}, {}};
        // Without a `result` the entry keeps its default value.
        if (auto* value = object->find("result")) entry.result = std::move(*value);
        if (const auto* time = statement["time"].as_text()) entry.time = *time;
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace platform::surreal::detail
