#include "common/storage/migrations/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "common/storage/migrations/plan.hpp"
#include "platform/log/log.hpp"

namespace common::storage::migrations {
namespace {

// Oldest first, so that the last row is the migration executed last. A database without the
// table answers with no rows.
constexpr std::string_view kAppliedMigrations =
    "SELECT script_name, executed_at FROM script_migration ORDER BY executed_at, script_name;";

MigrationResult<std::vector<std::string>> applied_names(const QueryAnswer& answer) {
    if (!answer) return std::unexpected(MigrationError{answer.error()});
    if (answer->empty()) return std::vector<std::string>{};
    const auto& first = answer->front();
    if (!first.ok) return std::unexpected(MigrationError{first.error});
    std::vector<std::string> names;
    if (!first.value.is_array()) return names;
    for (const auto& row : first.value) {
        if (row.is_object() && row.contains("script_name") && row["script_name"].is_string()) {
            names.push_back(row["script_name"].get<std::string>());
        }
    }
    return names;
}

constexpr std::string_view kStoredDimensions =
    "SELECT VALUE embedding_dimensions FROM ONLY system_settings:current;";

// The stored embedding size, when the settings hold a usable one.
std::optional<std::uint32_t> stored_dimensions(const QueryAnswer& answer) {
    if (!answer || answer->empty() || !answer->front().ok) return std::nullopt;
    const auto& value = answer->front().value;
    if (!value.is_number_integer()) return std::nullopt;
    auto number = value.get<std::int64_t>();
    if (number < 0 || number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

// Defines each missing vector index at the stored size (the schema's on a database without
// settings) and keeps an existing one: a re-embedding defines its indexes just after its switch,
// and a stop in between leaves them to the next start. One that cannot be defined (vectors of
// another size are stored) is a WARN, not a failed start: searches of that table fail until a
// re-embedding completes, everything else serves.
asio::awaitable<MigrationResult<void>> define_vector_indexes(MigrationDatabase& db, const Bundle& bundle) {
    auto dimensions = stored_dimensions(co_await db.query(kStoredDimensions, {}));
    for (const auto& index : split_vector_indexes(bundle.schema_text).vector_indexes) {
        auto size = dimensions.value_or(index.dimension);
        auto answer = co_await db.query(define_vector_index(index, size), {});
        if (!answer) co_return std::unexpected(MigrationError{answer.error()});
        if (!answer->empty() && !answer->front().ok)
            platform::log::warn("common::storage::migrations",
                                fmt::format("The vector index {} on {} could not be defined with {} dimensions",
                                            index.name, index.table, size),
                                {{"error", answer->front().error}});
    }
    co_return MigrationResult<void>{};
}

MigrationResult<void> transaction_outcome(const QueryAnswer& answer) {
    if (!answer) return std::unexpected(MigrationError{answer.error()});
    std::vector<StatementOutcome> outcomes;
    outcomes.reserve(answer->size());
    for (const auto& statement : *answer) outcomes.push_back({statement.ok, statement.error});
    auto failure = transaction_failure_text(outcomes);
    if (!failure.empty()) return std::unexpected(MigrationError{std::move(failure)});
    return {};
}

}  // namespace

asio::awaitable<MigrationResult<void>> apply_migrations(MigrationDatabase& db, std::span<const BundleFile> files) {
    auto bundle = read_bundle(files);
    if (!bundle) co_return std::unexpected(bundle.error());
    // Nothing reaches the database while the definitions disagree with the schema files.
    if (auto checked = check_definitions(*bundle); !checked) co_return checked;

    auto applied = applied_names(co_await db.query(kAppliedMigrations, {}));
    if (!applied) co_return std::unexpected(applied.error());
    // Another program starting on the same database may apply pending migrations first: its
    // record then refuses our copy of one. When a failure comes with migrations recorded that we
    // neither planned on nor applied, we go on from what is recorded now. Each round needs such
    // progress by the other program, so the rounds end.
    for (;;) {
        auto plan = plan_migrations(*bundle, *applied);
        if (!plan) co_return std::unexpected(plan.error());
        std::set<std::string> known(applied->begin(), applied->end());
        std::optional<std::vector<std::string>> recorded_meanwhile;
        for (const auto& transaction : *plan) {
            std::vector<QueryParam> params;
            if (transaction.script_name) params.push_back({"script_name", *transaction.script_name});
            auto outcome = transaction_outcome(co_await db.query(transaction.text, params));
            if (outcome) {
                if (transaction.script_name) known.insert(*transaction.script_name);
                continue;
            }
            auto now = applied_names(co_await db.query(kAppliedMigrations, {}));
            if (!now || std::ranges::all_of(*now, [&](const std::string& name) { return known.contains(name); }))
                co_return outcome;
            recorded_meanwhile = std::move(*now);
            break;
        }
        if (!recorded_meanwhile) break;
        applied = std::move(*recorded_meanwhile);
    }
    co_return co_await define_vector_indexes(db, *bundle);
}

}  // namespace common::storage::migrations
