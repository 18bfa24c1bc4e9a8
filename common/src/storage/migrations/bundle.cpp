/*
 * Sorts the embedded files into schema texts, migrations and definitions, and works out how the
 * schema and event definitions looked after a given migration. A definition is a patch on the
 * state left by the one before it, starting from _initial.json. read_bundle therefore puts the
 * patches in name order, and the later functions rely on that order. check_definitions replays the
 * whole chain and compares the result with the current texts.
 */
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/storage/migrations/bundle.hpp"
#include "common/storage/migrations/patch.hpp"

namespace common::storage::migrations {
namespace {

constexpr std::string_view kSchemasDir = "schemas/";
constexpr std::string_view kMigrationsDir = "migrations/";
constexpr std::string_view kDefinitionsDir = "migrations/definitions/";
constexpr std::string_view kInitialFile = "_initial";
constexpr std::string_view kSurql = ".surql";
constexpr std::string_view kJson = ".json";

// The name of a file directly inside `dir` with the extension `ext`, without either.
std::optional<std::string_view> file_in(std::string_view path, std::string_view dir, std::string_view ext) {
    // No directory here ends in text that an extension could begin with, so the two matches cannot
    // overlap and the length below does not wrap.
    if (!path.starts_with(dir) || !path.ends_with(ext)) return std::nullopt;
    auto name = path.substr(dir.size(), path.size() - dir.size() - ext.size());
    // The slash test keeps subfolders apart: migrations/definitions/a.surql is not taken for a
    // migration called definitions/a.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    return name;
}

std::unexpected<MigrationError> definition_error(std::string_view file, std::string_view why) {
    return std::unexpected(MigrationError{fmt::format("Invalid migration definition {}: {}", file, why)});
}

MigrationResult<nlohmann::json> parse_definition(std::string_view file, std::string_view bytes) {
    // With exceptions switched off, malformed input comes back as a discarded value, which the
    // next line checks.
    auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return definition_error(file, "not a JSON object");
    if (!json.contains("schemas") || !json["schemas"].is_string()) {
        return definition_error(file, "\"schemas\" must be a string");
    }
    return json;
}

// Works on its own copy of the state and returns it only when both patches apply, so a failure
// never hands back new schemas with old events.
MigrationResult<DefinitionState> apply_definition(DefinitionState state, const DefinitionPatch& patch) {
    auto schemas = apply_patch(state.schemas, patch.schemas);
    if (!schemas) {
        return std::unexpected(MigrationError{fmt::format("Migration definition {} does not apply: {}", patch.name,
                                                          schemas.error().message)});
    }
    state.schemas = std::move(*schemas);
    // No events patch means that this migration left the events as they were.
    if (patch.events) {
        auto events = apply_patch(state.events, *patch.events);
        if (!events) {
            return std::unexpected(MigrationError{fmt::format("Migration definition {} does not apply: {}",
                                                              patch.name, events.error().message)});
        }
        state.events = std::move(*events);
    }
    return state;
}

}  // namespace

// The newline goes between texts, not after the last: "a" and "b" give "a\nb". check_definitions
// compares the result exactly, so changing the separator would make every stored definition stale.
std::string join_schema_files(std::span<const std::string_view> texts_in_name_order) {
    std::string joined;
    for (std::size_t i = 0; i < texts_in_name_order.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined.append(texts_in_name_order[i]);
    }
    return joined;
}

MigrationResult<Bundle> read_bundle(std::span<const BundleFile> files) {
    // The maps sort by name, which sets the order of schema texts, migrations and patches whatever
    // the order of files. Keys and values are views into the input, and the bundle gets its own
    // strings. If a name occurs twice, the first file wins.
    std::map<std::string_view, std::string_view> schemas, migrations, definitions;
    for (const auto& file : files) {
        if (auto schema = file_in(file.path, kSchemasDir, kSurql)) {
            schemas.emplace(*schema, file.bytes);
        } else if (auto migration = file_in(file.path, kMigrationsDir, kSurql)) {
            migrations.emplace(*migration, file.bytes);
        } else if (auto definition = file_in(file.path, kDefinitionsDir, kJson)) {
            definitions.emplace(*definition, file.bytes);
        }
    }

    Bundle bundle;
    std::vector<std::string_view> schema_texts;
    for (const auto& [name, text] : schemas) schema_texts.push_back(text);
    bundle.schema_text = join_schema_files(schema_texts);
    for (const auto& [name, text] : migrations) bundle.migrations.push_back({std::string(name), std::string(text)});

    auto initial = definitions.find(kInitialFile);
    if (initial == definitions.end()) {
        return std::unexpected(MigrationError{"Missing migration definition _initial.json"});
    }
    auto initial_json = parse_definition("_initial.json", initial->second);
    if (!initial_json) return std::unexpected(initial_json.error());
    // operator[] on a mutable object adds a missing key as null, so an absent "events" also fails
    // this test.
    if (!(*initial_json)["events"].is_string()) return definition_error("_initial.json", "\"events\" must be a string");
    bundle.initial = {(*initial_json)["schemas"].get<std::string>(), (*initial_json)["events"].get<std::string>()};

    for (const auto& [name, bytes] : definitions) {
        if (name == kInitialFile) continue;
        auto file = fmt::format("{}.json", name);
        // Each definition must belong to a migration. The reverse is not required: a migration
        // without a definition is accepted.
        if (!migrations.contains(name)) return definition_error(file, "no migration has this name");
        auto json = parse_definition(file, bytes);
        if (!json) return std::unexpected(json.error());
        // An absent "events" reads as null here too, and both mean no events patch.
        const auto& events = (*json)["events"];
        if (!events.is_null() && !events.is_string()) return definition_error(file, "\"events\" must be a string or null");
        bundle.patches.push_back({std::string(name), (*json)["schemas"].get<std::string>(),
                                  events.is_string() ? std::optional(events.get<std::string>()) : std::nullopt});
    }
    return bundle;
}

// Applies the patches named later than after, up to and including up_to. With patches a, b and c,
// after a and up to c applies b and c. The given state must already include everything up to
// after.
MigrationResult<DefinitionState> apply_definitions_between(const Bundle& bundle, DefinitionState state,
                                                  std::optional<std::string_view> after, std::string_view up_to) {
    for (const auto& patch : bundle.patches) {
        if (after && patch.name <= *after) continue;
        // Stopping here is right only because the patches are sorted by name.
        if (patch.name > up_to) break;
        auto next = apply_definition(std::move(state), patch);
        if (!next) return next;
        state = std::move(*next);
    }
    return state;
}

// Without a last migration the initial state is the answer. last need not have a patch of its own:
// all patches named at or before it are applied.
MigrationResult<DefinitionState> definitions_as_of(const Bundle& bundle, std::optional<std::string_view> last) {
    if (!last) return bundle.initial;
    return apply_definitions_between(bundle, bundle.initial, std::nullopt, *last);
}

MigrationResult<void> check_definitions(const Bundle& bundle) {
    auto stale = [](std::string_view why) {
        return std::unexpected(MigrationError{fmt::format("The migration definitions are not up to date: {}", why)});
    };
    // With no patches the initial definition itself has to match the current texts.
    auto last = bundle.patches.empty() ? std::nullopt : std::optional<std::string_view>(bundle.patches.back().name);
    auto state = definitions_as_of(bundle, last);
    if (!state) return stale(state.error().message);
    if (state->schemas != bundle.schema_text) return stale("they do not reproduce the schema files");
    if (state->events != bundle.event_text) return stale("they do not reproduce the event definitions");
    return {};
}

}  // namespace common::storage::migrations
