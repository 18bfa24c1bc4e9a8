/*
 * Turns a database answer into values or errors. An answer can fail as a whole or in single
 * statements, so the helpers test the whole first and then the statements they are asked about.
 */
#include <string>
#include <string_view>

#include "common/storage/types/query_answer.hpp"

namespace common::storage::types {

namespace {

// Compared for equality in expect_all_ok, so it has to match the database's wording exactly.
constexpr std::string_view kNotExecuted = "The query was not executed due to a failed transaction";

// A statement's error has no code of its own; the message is what the database said.
AppError statement_error(const surreal::QueryEntry& entry) {
    const auto* text = entry.result.as_text();
    return AppError(surreal::Error::server(0, text ? *text : surreal::to_surql(entry.result)));
}

}  // namespace

// The pointer leads into the answer, so it is valid only as long as the answer is.
Result<const surreal::Value*> statement_value(const QueryAnswer& answer, std::size_t index) {
    if (!answer) return std::unexpected(AppError(answer.error()));
    if (index >= answer->size())
        return std::unexpected(AppError(surreal::Error::protocol("the answer has " + std::to_string(answer->size()) +
                                                                 " statement results, statement " +
                                                                 std::to_string(index) + " was expected")));
    const auto& entry = (*answer)[index];
    if (!entry.ok()) return std::unexpected(statement_error(entry));
    return &entry.result;
}

Result<void> expect_ok(const QueryAnswer& answer, std::size_t index) {
    auto value = statement_value(answer, index);
    if (!value) return std::unexpected(std::move(value.error()));
    return {};
}

// When one statement of a transaction fails, the others report only that they were not executed.
// Those are passed over in search of the cause: for the results not executed, thrown error, not
// executed, the thrown error is returned.
Result<void> expect_all_ok(const QueryAnswer& answer) {
    if (!answer) return std::unexpected(AppError(answer.error()));
    const surreal::QueryEntry* follow_on = nullptr;
    for (const auto& entry : *answer) {
        if (entry.ok()) continue;
        const auto* text = entry.result.as_text();
        if (text && *text == kNotExecuted) {
            if (!follow_on) follow_on = &entry;
            continue;
        }
        return std::unexpected(statement_error(entry));
    }
    // With no cause found, the first of the passed-over errors still makes the answer a failure.
    if (follow_on) return std::unexpected(statement_error(*follow_on));
    return {};
}

}  // namespace common::storage::types
