/*
 * Runs the queries that edit, check and search stored text contents. The methods bind their
 * arguments as query parameters, send one fixed statement and turn the answer into a result, so
 * that a query error and an empty answer stay distinct. Editing filters by owner inside the
 * statement, whereas the check for a shared file looks across all users. Searching passes its
 * statement, and the fields that receive the highlights, to a common helper.
 */
#include <boost/asio/awaitable.hpp>

#include "common/storage/db.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/text_content.hpp"
#include "search_with_highlights.hpp"

namespace common::storage::types {

namespace {

// The owner is part of the WHERE clause, so the ownership check and the change are one step.
// RETURN AFTER gives back the changed row; with no match there is no row, which is how patch knows
// that nothing was changed.
constexpr std::string_view kPatchContent =
    "UPDATE type::thing($table, $id) "
    "SET context = $context, category = $category, text = $text, updated_at = $updated_at "
    "WHERE user_id = $user_id RETURN AFTER;";

// SELECT VALUE makes the answer a flat list of ids instead of a list of objects. One hit settles
// the question, hence LIMIT 1, and leaving out $exclude_id keeps the content being asked about
// from counting itself.
constexpr std::string_view kOtherWithFile =
    "SELECT VALUE id FROM type::table($table_name) WHERE file_info.id = $file_id AND id != "
    "type::thing($table_name, $exclude_id) LIMIT 1";

// The six references tie each field to its highlight and score; matches are marked with the
// private-use marks bound as $match_open and $match_close (see search_highlight.hpp).
constexpr SearchQuery kSearchContents{R"(
            SELECT
                *,
                search::highlight($match_open, $match_close, 0) AS highlighted_text,
                search::highlight($match_open, $match_close, 1) AS highlighted_category,
                search::highlight($match_open, $match_close, 2) AS highlighted_context,
                search::highlight($match_open, $match_close, 3) AS highlighted_file_name,
                search::highlight($match_open, $match_close, 4) AS highlighted_url,
                search::highlight($match_open, $match_close, 5) AS highlighted_url_title,
                (
                    search::score(0) +
                    search::score(1) +
                    search::score(2) +
                    search::score(3) +
                    search::score(4) +
                    search::score(5)
                ) AS score)",
                                       "text_content",
                                       "(text @0@ $terms OR category @1@ $terms OR context @2@ $terms OR "
                                       "file_info.file_name @3@ $terms OR url_info.url @4@ $terms OR "
                                       "url_info.title @5@ $terms)"};

using Hit = TextContentSearchResult;
// Listed in the order of the references 0 to 5 in kSearchContents: reference 3, for example, is
// highlighted_file_name in both. A new searched field needs its highlight, its score, its
// condition and its entry here.
constexpr Highlight<Hit> kHighlights[] = {&Hit::highlighted_text, &Hit::highlighted_category,
                                          &Hit::highlighted_context, &Hit::highlighted_file_name,
                                          &Hit::highlighted_url, &Hit::highlighted_url_title};

}  // namespace

asio::awaitable<Result<void>> TextContent::patch(const db::SurrealDbClient& db, std::string id, std::string user_id,
                                                 std::string context, std::string category, std::string text) {
    surreal::Object params{{"table", table_name},
                           {"id", std::move(id)},
                           {"user_id", std::move(user_id)},
                           {"context", std::move(context)},
                           {"category", std::move(category)},
                           {"text", std::move(text)},
                           {"updated_at", serialize_datetime(utc_now())}};
    auto answer = co_await db.query(kPatchContent, std::move(params));
    auto updated = take_one<TextContent>(answer, 0);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    // A missing id and a content of another user look the same here, so the caller learns only
    // that nothing was changed.
    if (!*updated) co_return std::unexpected(AppError::not_found("Content not found"));
    co_return Result<void>{};
}

asio::awaitable<Result<bool>> TextContent::has_other_with_file(const db::SurrealDbClient& db, std::string file_id,
                                                               std::string exclude_id) {
    surreal::Object params{
        {"table_name", table_name}, {"file_id", std::move(file_id)}, {"exclude_id", std::move(exclude_id)}};
    auto answer = co_await db.query(kOtherWithFile, std::move(params));
    auto ids = statement_value(answer, 0);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    const auto* rows = (*ids)->as_array();
    // An answer that is not a list becomes a decode error rather than false, because false tells
    // the caller that no other content uses the file.
    if (!rows) co_return std::unexpected(AppError(surreal::Error::decode(invalid_type(**ids, "a list of ids"))));
    co_return !rows->empty();
}

asio::awaitable<Result<std::vector<TextContentSearchResult>>> TextContent::search(const db::SurrealDbClient& db,
                                                                                  std::string terms,
                                                                                  std::string user_id,
                                                                                  std::int64_t limit) {
    co_return co_await search_with_highlights<TextContentSearchResult>(db, kSearchContents, std::move(terms),
                                                                        std::move(user_id), limit, kHighlights);
}

}  // namespace common::storage::types
