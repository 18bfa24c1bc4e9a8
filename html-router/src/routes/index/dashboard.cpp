// The dashboard.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "html_router/utils/text_content_preview.hpp"
#include "platform/async/spawn_child.hpp"
#include "routes/index/handlers.hpp"
#include "routes/index/page_data.hpp"

namespace html_router::routes {

using types::User;

namespace {

// Both values or neither: an error from either query takes the place of the whole record.
struct Figures {
    types::DashboardStats stats;
    std::vector<types::TextContent> latest;
};

// The counters first: the latest contents start from the counted total of the user's contents
// instead of counting them again.
asio::awaitable<common::Result<Figures>> figures_and_latest(std::string user_id,
                                                          const common::storage::db::SurrealDbClient& db) {
    auto stats = co_await User::get_dashboard_stats(user_id, db);
    if (!stats) co_return std::unexpected(std::move(stats.error()));
    auto latest = co_await User::get_latest_text_contents(std::move(user_id), db, stats->total_documents);
    if (!latest) co_return std::unexpected(std::move(latest.error()));
    co_return Figures{*stats, std::move(*latest)};
}

}  // namespace

// GET "/": nobody signed in goes to the sign-in page; the reads run together and the first
// failure ends the wait.
asio::awaitable<PageResult> show_dashboard(http::State<HtmlState> state, http::Extension<session::AuthSession> auth) {
    const auto& current = auth->current_user();
    if (!current) co_return TemplateResponse::redirect("/signin");
    // A copy of its own: the session's user is const here, and the page data at the end takes the
    // user by move.
    User user = *current;
    const auto& db = state->db();

    auto executor = co_await asio::this_coro::executor;
    // Called as each read finishes. An exception or an empty result asks the reads still running
    // to cancel; otherwise they go on. The group still completes only when all three have ended,
    // so the references to db stay valid for them.
    auto stop_on_failure = [](std::exception_ptr thrown, const auto& result) {
        return thrown || !result ? asio::cancellation_type::all : asio::cancellation_type::none;
    };
    // order lists the reads' indexes as they finished; after it comes an exception and a result
    // for each read, in argument order.
    auto [order, thrown_figures, figures, thrown_conversations, conversations, thrown_tasks, tasks] =
        co_await asio::experimental::make_parallel_group(
            platform::async::spawn_child(executor, figures_and_latest(user.id, db)),
            platform::async::spawn_child(executor, User::get_user_conversations(user.id, db)),
            platform::async::spawn_child(executor, User::get_unfinished_ingestion_tasks(user.id, db)))
            .async_wait(stop_on_failure, asio::use_awaitable);
    for (const auto& thrown : {thrown_figures, thrown_conversations, thrown_tasks})
        if (thrown) std::rethrow_exception(thrown);
    // The failure that finished first is the one reported.
    for (auto index : order) {
        // The index is the position in make_parallel_group. If conversations fail first and
        // figures end cancelled, order starts 1, 0 and the conversations' error is the answer, not
        // the cancellation it caused.
        if (index == 0 && !figures) co_return HtmlError(std::move(figures.error()));
        if (index == 1 && !conversations) co_return HtmlError(std::move(conversations.error()));
        if (index == 2 && !tasks) co_return HtmlError(std::move(tasks.error()));
    }

    // All three results hold values from here on. Moving figures->latest leaves figures->stats
    // intact, as they are separate members.
    IndexPageData data{std::move(user), utils::truncate_text_contents(std::move(figures->latest)), figures->stats,
                       std::move(*tasks), std::move(*conversations)};
    co_return TemplateResponse::new_template("dashboard/base.html", data);
}

}  // namespace html_router::routes
