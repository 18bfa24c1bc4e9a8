#pragma once
// One update of a record's top-level fields by JSON Patch (RFC 6902) operations, applied
// together in their order, and only to the owner's record: the owner test is part of the
// update itself, so a record deleted or handed over since it was checked is never written.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/storage/db.hpp"

namespace common::storage::types {

class FieldPatch {
public:
    // "replace" of "/<field>" with the value (a Timestamp goes through serialize_datetime).
    FieldPatch& replace(std::string_view field, surreal::Value value);
    // "remove" of "/<field>"; a field that is not there is no failure.
    FieldPatch& remove(std::string_view field);

    const surreal::Array& operations() const { return operations_; }

private:
    surreal::Array operations_;
};

// True when the record (table, id) whose user_id is `user_id` was changed; false when there is
// no such record (none under that id, or another user's). A statement failure is
// AppError::Database.
boost::asio::awaitable<Result<bool>> patch_owned_record(const db::SurrealDbClient& db, std::string_view table,
                                                        std::string id, std::string user_id, FieldPatch patch);

}  // namespace common::storage::types
