#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_router/routes/routes.hpp"
#include "platform/log/log.hpp"

namespace api_router::routes {
namespace {

using common::storage::db::SurrealDbClient;

constexpr std::string_view kLogTarget = "api_router::routes::readiness";
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// The probe's outcome, shared with the detached query so that a database that never answers
// cannot hold the probe: the waiter leaves at the deadline and the query finishes alone.
struct Probe {
    explicit Probe(asio::any_io_executor executor) : wake(std::move(executor)) {}
    asio::steady_timer wake;
    std::optional<std::optional<std::string>> failure;  // set when the query answered
};

asio::awaitable<void> run_probe(std::shared_ptr<const SurrealDbClient> db, std::shared_ptr<Probe> probe) {
    std::string text = "RETURN true";
    platform::surreal::Object no_params;
    auto answer = co_await db->client().query(std::move(text), std::move(no_params));
    probe->failure.emplace(answer ? std::nullopt : std::optional<std::string>(answer.error().display()));
    probe->wake.cancel();
}

}  // namespace

asio::awaitable<http::Response> readiness_check(http::State<ApiState> state) {
    // The request's own executor (its connection's strand): the probe and the waiter never run
    // at the same time.
    auto executor = co_await asio::this_coro::executor;
    auto probe = std::make_shared<Probe>(executor);
    probe->wake.expires_after(kProbeTimeout);
    asio::co_spawn(executor, run_probe(state->db_handle, probe), asio::detached);
    if (!probe->failure) co_await probe->wake.async_wait(asio::as_tuple(asio::use_awaitable));

    if (probe->failure && !*probe->failure)
        co_return json_response(http::beast_http::status::ok, R"({"status":"ok","checks":{"db":"ok"}})");
    std::string detail = probe->failure ? **probe->failure : "no answer within 5 seconds";
    platform::log::error(kLogTarget, "Readiness check failed: " + detail);
    co_return json_response(http::beast_http::status::service_unavailable,
                            R"({"status":"error","checks":{"db":"fail"},"reason":"Database unavailable"})");
}

}  // namespace api_router::routes
