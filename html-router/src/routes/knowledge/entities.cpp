// Creating, editing and deleting entities.

#include <fmt/format.h>

#include <unordered_set>

#include "common/storage/types/embedding_model.hpp"
#include "common/storage/types/system_settings.hpp"
#include "common/utils/embedding.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "routes/knowledge/handlers.hpp"
#include "routes/knowledge/page_data.hpp"
#include "routes/knowledge/relationship_options.hpp"
#include "routes/page_context.hpp"
#include "routes/record_key.hpp"

namespace html_router::routes {
namespace {

using common::storage::types::knowledge_entity_type_from;
using common::storage::types::KnowledgeEntityType;
using common::storage::types::variant_name;

constexpr std::string_view kLogTarget = "html_router::routes::knowledge::handlers";

// A vector a re-embedding's switch outdated before its write is made again this many times in all.
constexpr int kEmbeddingTries = 3;

Value entity_type_names() {
    platform::jinja::List names;
    for (auto name : common::storage::types::knowledge_entity_type_variants()) names.push_back(Value(name));
    return Value(std::move(names));
}

// Keeps an absent text apart from an empty one in the log: no value prints None, an empty value
// still prints inside Some(...).
std::string debug_text(const std::optional<std::string>& text) {
    return text ? "Some(" + platform::text::debug_quote(*text) + ")" : "None";
}

// Renders the form for the debug log. The separator goes before every id but the first, so ids a
// and b come out as two quoted items with one comma between them. The doubled braces in the format
// string are fmt's escape for literal ones.
std::string debug_form(const CreateKnowledgeEntityParams& form) {
    std::string ids;
    for (const auto& id : form.relationship_ids) ids += (ids.empty() ? "" : ", ") + platform::text::debug_quote(id);
    return fmt::format(
        "CreateKnowledgeEntityParams {{ name: {}, entity_type: {}, description: {}, relationship_type: {}, "
        "relationship_ids: [{}] }}",
        platform::text::debug_quote(form.name), platform::text::debug_quote(form.entity_type),
        platform::text::debug_quote(form.description), debug_text(form.relationship_type), ids);
}

// A write of a vector made with the settings read just before it; a re-embedding that switches
// the model in between has the write refused, and the vector is made again with the model then
// in force.
template <class Write>
asio::awaitable<common::Result<void>> with_model_in_force(const common::storage::db::SurrealDbClient& db, Write write) {
    // The settings are read again on each turn, since the refused write used the model in force
    // before the switch. Only a model change leads to another turn; success or any other error
    // returns at once. With a limit of 3, a third refusal is returned to the caller as the error.
    for (int tries = 1;; ++tries) {
        auto settings = co_await common::storage::types::SystemSettings::get_current(db);
        if (!settings) co_return std::unexpected(std::move(settings.error()));
        // The write may run up to kEmbeddingTries times, so a callable passed here must not use up
        // what it captures.
        auto written = co_await write(*settings);
        if (written || !common::storage::types::is_embedding_model_change(written.error()) || tries == kEmbeddingTries)
            co_return written;
    }
}

// Shared by the patch and delete handlers as their answer. It reads the entities anew, so it must
// be called after the change has been written for the list to show it.
asio::awaitable<PageResult> entity_list_answer(const common::storage::db::SurrealDbClient& db, const User& user) {
    auto data = co_await entity_list_data(db, user);
    if (!data) co_return std::move(data.error());
    co_return TemplateResponse::new_template("knowledge/entity_list.html", std::move(*data));
}

}  // namespace

// Offers all of the user's entities as possible relationship ends, sorted, with the default
// relationship type preselected in the data. The entities are moved into the options, so the
// fetched list must not be read after the loop.
asio::awaitable<PageResult> show_new_knowledge_entity_form(WebState state, RequireUser user) {
    auto entities = co_await User::get_knowledge_entities(user->id, state->db());
    if (!entities) co_return std::move(entities.error());
    std::vector<RelationshipOption> options;
    options.reserve(entities->size());
    for (auto& entity : *entities) options.push_back({std::move(entity)});
    sort_relationship_options(options);
    platform::jinja::Map context;
    context.insert("entity_types", entity_type_names());
    context.insert("relationship_list",
                   relationship_selector_data(options, std::string(kDefaultRelationshipType), 0));
    co_return TemplateResponse::new_template("knowledge/new_knowledge_entity_modal.html", Value(std::move(context)));
}

asio::awaitable<PageResult> create_knowledge_entity(WebState state, RequireUser user,
                                                    http::Form<CreateKnowledgeEntityParams> form) {
    const auto& db = state->db();
    auto name = trimmed(form->name);
    // Checked before the settings are read or an embedding is requested, so a blank name costs
    // neither. The description has no such check and may be empty.
    if (name.empty()) co_return common::AppError::validation("Name is required");
    auto description = trimmed(form->description);
    auto entity_type = knowledge_entity_type_from(trimmed(form->entity_type));

    // The input text and the source id do not depend on the embedding model, so they are made once
    // and stay the same over all tries; only the vector and the entity are rebuilt.
    auto input = KnowledgeEntity::embedding_input(name, description, entity_type);
    const auto source_id = std::string(kManualSource) + common::storage::types::new_uuid_v4();
    std::string entity_id;
    // Captures by reference, which holds because this handler stays suspended while
    // with_model_in_force awaits each try. Name and description are passed to make without a move,
    // as a later try needs them again.
    auto store = [&](const common::storage::types::SystemSettings& settings) -> asio::awaitable<common::Result<void>> {
        auto embedding = co_await common::utils::embedding::generate_embedding(*state->openai_client, input, settings);
        if (!embedding) co_return std::unexpected(std::move(embedding.error()));
        auto entity = KnowledgeEntity::make(source_id, name, description, entity_type, std::nullopt,
                                            std::move(*embedding), user->id);
        // Set on each try, so after a success it names the entity that was stored, not one from a
        // refused try. The relationships below start from this id.
        entity_id = entity.id;
        // The model the vector was made with goes along with the entity; the store compares
        // against it and refuses the write when another model has taken over.
        co_return co_await KnowledgeEntity::store_embedded(db, entity,
                                                           common::storage::types::EmbeddingModel::of(settings));
    };
    auto stored = co_await with_model_in_force(db, store);
    if (!stored) co_return std::move(stored.error());

    // An absent or blank type falls back to the default, so an edge is never saved with an empty
    // type.
    std::string relationship_type = form->relationship_type ? trimmed(*form->relationship_type) : std::string();
    if (relationship_type.empty()) relationship_type = kDefaultRelationshipType;
    platform::log::debug(kLogTarget, "form: " + debug_form(*form));

    if (!form->relationship_ids.empty()) {
        // Read after the new entity was stored. The ids sent by the client are only accepted when
        // they occur in this list, which keeps edges within the user's own entities.
        auto own = co_await User::get_knowledge_entities(user->id, db);
        if (!own) co_return std::move(own.error());
        std::unordered_set<std::string> own_ids;
        for (const auto& e : *own) own_ids.insert(e.id);
        std::unordered_set<std::string> handled;
        for (const auto& target : form->relationship_ids) {
            // Unusable targets are skipped without an error: the new entity itself, ids that are
            // not the user's, and repeats. The insert comes last because it also records the id.
            // For targets a, a, x, where x belongs to someone else, one edge to a is saved.
            if (target == entity_id || !own_ids.contains(target) || !handled.insert(target).second) continue;
            auto edge = KnowledgeRelationship::make(entity_id, target, user->id, std::string(kManualSource) + entity_id,
                                                    relationship_type);
            auto saved = co_await KnowledgeRelationship::store_relationship(db, std::move(edge));
            // The first failed edge ends the request with its error. By then the entity has been
            // written, and so have the edges handled before this one.
            if (!saved) co_return std::move(saved.error());
        }
    }

    // Default filters, so the answer shows the unfiltered page whatever filter was active when the
    // form was opened. Only the template's main block is sent.
    auto data = co_await build_knowledge_page_data(db, *user, KnowledgeFilterParams{});
    if (!data) co_return std::move(data.error());
    co_return TemplateResponse::new_partial("knowledge/base.html", "main", std::move(*data));
}

// The lookup takes the user id as well as the entity id and its error is returned as it stands, so
// the form is rendered only for an entity that passed the ownership check.
asio::awaitable<PageResult> show_edit_knowledge_entity_form(WebState state, RequireUser user, PathText id) {
    auto entity = co_await User::get_and_validate_knowledge_entity(*id, user->id, state->db());
    if (!entity) co_return std::move(entity.error());
    entity->embedding.clear();  // the modal shows no vector
    platform::jinja::Map context;
    context.insert("entity", common::storage::types::to_template(*entity));
    context.insert("entity_types", entity_type_names());
    context.insert("user", common::storage::types::to_template(*user));
    co_return TemplateResponse::new_template("knowledge/edit_knowledge_entity_modal.html", Value(std::move(context)));
}

// The path id is left unnamed: the record to change is the one in form->id, and the check and the
// patch both use that value.
asio::awaitable<PageResult> patch_knowledge_entity(WebState state, RequireUser user, PathText,
                                                   http::Form<PatchKnowledgeEntityParams> form) {
    const auto& db = state->db();
    // The id comes from the request body, so its form is checked before it is used in a lookup.
    // One that cannot name a record is answered as not found.
    if (!can_name_record(form->id)) co_return common::AppError::not_found("Entity not found");
    auto owned = co_await User::get_and_validate_knowledge_entity(form->id, user->id, db);
    if (!owned) co_return std::move(owned.error());
    // Not a coroutine itself: it returns the awaitable of KnowledgeEntity::patch, which
    // with_model_in_force then awaits. Model and dimensions are taken from the settings of the
    // current try, so both change together after a switch.
    auto patch = [&](const common::storage::types::SystemSettings& settings) {
        return KnowledgeEntity::patch(db, *state->openai_client, form->id, user->id, form->name, form->description,
                                      knowledge_entity_type_from(form->entity_type), settings.embedding_model,
                                      settings.embedding_dimensions);
    };
    auto patched = co_await with_model_in_force(db, patch);
    if (!patched) co_return std::move(patched.error());
    co_return co_await entity_list_answer(db, *user);
}

asio::awaitable<PageResult> delete_knowledge_entity(WebState state, RequireUser user, PathText id) {
    const auto& db = state->db();
    // The check tells another user's entity from a missing one; the deletion checks again itself.
    auto owned = co_await User::get_and_validate_knowledge_entity(*id, user->id, db);
    if (!owned) co_return std::move(owned.error());
    // The user id is passed again so that the deletion can apply its own ownership check,
    // independent of the lookup above.
    auto deleted = co_await KnowledgeEntity::delete_with_edges(db, *id, user->id);
    if (!deleted) co_return std::move(deleted.error());
    co_return co_await entity_list_answer(db, *user);
}

}  // namespace html_router::routes
