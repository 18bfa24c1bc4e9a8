// The administration panel, the registration switch and the model settings.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/storage/types/analytics.hpp"
#include "common/storage/types/conversation.hpp"
#include "common/storage/types/reembedding_lease.hpp"
#include "common/storage/types/system_settings.hpp"
#include "html_router/routes/reembedding.hpp"
#include "platform/async/spawn_child.hpp"
#include "platform/log/log.hpp"
#include "routes/admin/admin_check.hpp"
#include "routes/admin/handlers.hpp"
#include "routes/admin/page_data.hpp"

namespace html_router::routes {

namespace {

using common::AppError;
using common::storage::types::Analytics;
using common::storage::types::ReembeddingLease;
using common::storage::types::SystemSettings;
using common::storage::types::User;

// Serves the administration panel and saves the registration switch and the model settings. Each
// handler first turns away users who are not administrators, then loads the current settings,
// changes a copy and passes both to SystemSettings::update. The answer to a save is one block of
// the panel's template, rendered from the values in hand. A new embedding model or size goes
// another way: it is recorded through ReembeddingLease and carried out by a detached background
// task.
constexpr std::string_view kLogTarget = "html_router::routes::admin::handlers";
constexpr std::string_view kPage = "admin/base.html";

// The caller's text replaces the client's own error, whose detail is dropped. The state is taken
// by reference, so the caller must keep it alive until the await ends.
asio::awaitable<common::Result<AvailableModels>> fetch_models(const HtmlState& state, std::string failure) {
    auto models = co_await state.openai_client->list_models();
    if (!models) co_return std::unexpected(AppError::internal(std::move(failure)));
    co_return AvailableModels::of(*models);
}

}  // namespace

AvailableModels AvailableModels::of(const platform::openai::ModelList& list) {
    AvailableModels out{list.object, {}};
    // The braces fill ModelEntry by position, so this order must match its members: id, object,
    // created, owned_by.
    for (const auto& model : list.data) out.data.push_back({model.id, model.object, model.created, model.owned_by});
    return out;
}

// The five look-ups run side by side; their failures are examined in a fixed order.
asio::awaitable<PageResult> show_admin_panel(http::State<HtmlState> state, RequireUser user) {
    // Checked before the look-ups are spawned, so a user who is no administrator causes no
    // database or model service call.
    if (!is_admin(*user)) co_return TemplateResponse::redirect("/");
    const auto& db = state->db();
    auto executor = co_await asio::this_coro::executor;
    // Bound to names first: g++ 12 mishandles temporaries made inside a co_await expression.
    using platform::async::spawn_child;
    // Each operation is only prepared here. The names are later moved into the group, and the
    // order there must match the order of the bindings that receive the results.
    auto settings_op = spawn_child(executor, SystemSettings::get_current(db));
    auto analytics_op = spawn_child(executor, Analytics::get_current(db));
    auto models_op = spawn_child(executor, state->openai_client->list_models());
    auto users_op = spawn_child(executor, Analytics::get_users_amount(db));
    auto conversations_op = spawn_child(executor, User::get_user_conversations(user->id, db));
    // Each look-up yields two values, the exception it may have thrown and its result, after a
    // first value with the order of completion. wait_for_all lets all five finish even when one
    // fails, so none is cancelled or still running when the handler goes on.
    auto [order, settings_thrown, settings, analytics_thrown, analytics, models_thrown, models, users_thrown, users,
          conversations_thrown, conversations] =
        co_await asio::experimental::make_parallel_group(std::move(settings_op), std::move(analytics_op),
                                                         std::move(models_op), std::move(users_op),
                                                         std::move(conversations_op))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // Exceptions are examined before the results, because a result that comes with an exception
    // holds no answer to rely on.
    for (const auto& thrown : {settings_thrown, analytics_thrown, models_thrown, users_thrown, conversations_thrown})
        if (thrown) co_return HtmlError(AppError::internal("An administration page look-up was abandoned"));
    // If both the analytics and the user count fail, the analytics error is the one shown,
    // whichever finished first.
    if (!settings) co_return HtmlError(std::move(settings.error()));
    if (!analytics) co_return HtmlError(std::move(analytics.error()));
    // The model client has its own error type, so its text is wrapped in an AppError; the other
    // errors are passed on as they are.
    if (!models) co_return HtmlError(AppError::internal(models.error().display()));
    if (!users) co_return HtmlError(std::move(users.error()));
    if (!conversations) co_return HtmlError(std::move(conversations.error()));

    AdminPanelData data{*user, std::move(*settings), std::move(*analytics), *users, std::move(*conversations),
                        AvailableModels::of(*models)};
    // Clears the field in the copy made for the template; the signed-in user's own record keeps
    // it.
    data.user.api_key.reset();
    co_return TemplateResponse::new_template(kPage, data);
}

asio::awaitable<PageResult> toggle_registration_status(http::State<HtmlState> state, RequireUser user,
                                                       http::Form<RegistrationToggleInput> form) {
    if (!is_admin(*user)) co_return TemplateResponse::redirect("/");
    auto loaded = co_await SystemSettings::get_current(state->db());
    if (!loaded) co_return HtmlError(std::move(loaded.error()));
    // A copy, because update needs the loaded record unchanged beside the new one.
    auto changed = *loaded;
    changed.registrations_enabled = form->registration_open;
    auto updated = co_await SystemSettings::update(*loaded, changed, state->db());
    if (!updated) co_return HtmlError(std::move(updated.error()));
    co_return TemplateResponse::new_partial(kPage, "registration_status_input", SettingsSectionData{std::move(changed)});
}

// A change of the embedding model or dimensions takes effect when its re-embedding has given
// every chunk and entity a new vector: until then the settings keep the model in force. The other
// models are saved at once, also while a run goes on. The model list is fetched and a waiting
// change is checked before anything is written, so a refused request changes nothing.
asio::awaitable<PageResult> update_model_settings(http::State<HtmlState> state, RequireUser user,
                                                  http::Form<ModelSettingsInput> form) {
    if (!is_admin(*user)) co_return TemplateResponse::redirect("/");
    // An empty optional does not equal 0, so a form without dimensions passes this check.
    if (form->embedding_dimensions == 0u)
        co_return HtmlError(AppError::validation("Embedding dimensions must be greater than zero"));
    auto loaded = co_await SystemSettings::get_current(state->db());
    if (!loaded) co_return HtmlError(std::move(loaded.error()));
    auto waiting = co_await ReembeddingLease::pending(state->db());
    if (!waiting) co_return HtmlError(std::move(waiting.error()));

    // This record is what gets saved. It takes the four other models from the form but keeps the
    // embedding model and dimensions that were loaded.
    auto changed = *loaded;
    changed.query_model = form->query_model;
    changed.processing_model = form->processing_model;
    changed.image_processing_model = form->image_processing_model;
    changed.voice_processing_model = form->voice_processing_model;
    // What the form asks for: the model in force, or the one a run is moving to, is no change.
    auto chosen = changed;
    chosen.embedding_model = form->embedding_model;
    // With 1536 in the settings and a waiting change to 768, a form without dimensions means 768;
    // with nothing waiting it means 1536.
    chosen.embedding_dimensions = form->embedding_dimensions.value_or(
        *waiting ? (*waiting)->embedding_dimensions : loaded->embedding_dimensions);
    auto is = [&chosen](std::string_view model, std::uint32_t dimensions) {
        return chosen.embedding_model == model && chosen.embedding_dimensions == dimensions;
    };
    // Say the settings hold A with 1536 and a change to B with 768 is waiting. A form with either
    // pair leaves this false and saves the other models. A form with C and 768 makes it true and
    // is refused below. Model and dimensions are compared as a pair, so a new size alone also
    // counts as a change.
    bool reembed = !is(loaded->embedding_model, loaded->embedding_dimensions) &&
                   !(*waiting && is((*waiting)->embedding_model, (*waiting)->embedding_dimensions));
    if (reembed && *waiting) co_return HtmlError(AppError::validation("A re-embedding is already running"));

    // Needed even without a re-embedding, because the block rendered at the end lists the models.
    auto models = co_await fetch_models(*state, "Failed to get models");
    if (!models) co_return HtmlError(std::move(models.error()));
    if (reembed) {
        // Recorded before the settings are saved, so a request that loses to another one stops
        // here with the settings untouched.
        auto requested = co_await ReembeddingLease::request(state->db(), chosen.embedding_model,
                                                            chosen.embedding_dimensions, reembedding_worker_id());
        if (!requested) co_return HtmlError(std::move(requested.error()));
        // The earlier check cannot settle this: another request may have been recorded while this
        // handler waited for the model list.
        if (!*requested) co_return HtmlError(AppError::validation("A re-embedding is already running"));
    }

    auto updated = co_await SystemSettings::update(*loaded, changed, state->db());
    if (!updated) {
        // Takes back the change just recorded, since no task will be started for it here. Its own
        // result is ignored so that the user sees why the save failed.
        if (reembed) (void)co_await ReembeddingLease::abandon(state->db(), reembedding_worker_id());
        co_return HtmlError(std::move(updated.error()));
    }
    if (reembed) {
        platform::log::info(kLogTarget, "Embedding dimensions changed. Spawning background re-embedding task...");
        // The task outlives the request, so it gets shared handles and its own copy of the model
        // name. Nobody waits for it, and it logs its own failures. The name must be copied before
        // chosen is moved into the page data below.
        asio::co_spawn(co_await asio::this_coro::executor,
                       run_reembedding_task(state->db_handle, state->openai_client, chosen.embedding_model,
                                            chosen.embedding_dimensions),
                       asio::detached);
    }
    // Shows the requested embedding values, which may differ from the saved ones until the task
    // has switched over.
    co_return TemplateResponse::new_partial(kPage, "model_settings_form",
                                            ModelSettingsData{std::move(chosen), std::move(*models)});
}

}  // namespace html_router::routes
