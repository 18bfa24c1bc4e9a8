// The ingress form.

#include <nlohmann/json.hpp>

#include "common/storage/types/file_info.hpp"
#include "common/storage/types/ingestion_params.hpp"
#include "common/storage/types/ingestion_payload.hpp"
#include "html_router/middlewares/response_middleware.hpp"
#include "platform/log/log.hpp"
#include "routes/ingestion/handlers.hpp"
#include "routes/ingestion/page_data.hpp"

namespace html_router::routes {

namespace types = common::storage::types;

namespace {

constexpr std::string_view kLogTarget = "html_router::routes::ingestion::handlers";

// The reader's refusal keeps its status and text; for htmx, which swaps nothing on an error
// status, it also raises the error toast with that text.
http::Response refusal_with_toast(http::Response refusal, const http::Request& request) {
    // Other clients get the refusal untouched, since only htmx acts on the trigger header.
    if (!middlewares::is_htmx_request(request)) return refusal;
    // Copied into a string of its own before the refusal is changed; a refusal without a fixed
    // body gets the general sentence.
    std::string message(refusal.fixed_body().value_or("The upload was refused."));
    // The nested pairs become {"toast":{"title":…,"description":…,"type":"error"}}, with the keys
    // in this order. The dump below keeps it on one line and replaces bytes that are not UTF-8,
    // where the default handler would throw.
    nlohmann::ordered_json toast{{"toast", {{"title", "Upload refused"}, {"description", message}, {"type", "error"}}}};
    // ASCII only, control characters escaped: always a valid header value.
    refusal.set_header("HX-Trigger", toast.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    return refusal;
}

}  // namespace

asio::awaitable<PageResult> show_ingress_form(http::State<HtmlState> state, RequireUser user) {
    auto categories = co_await types::User::get_user_categories(user->id, state->db());
    if (!categories) co_return HtmlError(std::move(categories.error()));
    co_return TemplateResponse::new_template("ingestion_modal.html", ShowIngressFormData{std::move(*categories)});
}

// Works in stages: read the body, check it, store the files, build the payloads, queue the tasks.
// Each stage consumes what the one before it produced and runs only if that succeeded; otherwise
// the answer is its error.
asio::awaitable<PageResult> process_ingress_form(http::State<HtmlState> state, RequireUser user,
                                                 http::Request& request) {
    auto read = co_await types::IngestionParams::from_multipart(request);
    if (!read) co_return refusal_with_toast(std::move(read.error()), request);
    auto params = std::move(*read);

    // Content counts from two bytes on: "a" without files brings the form back, "ab" goes through.
    bool has_content = params.content && params.content->size() > 1;
    if (!has_content && params.files.empty()) {
        // The form returns with the context, content and category that were sent, so the user need
        // not type them again.
        co_return TemplateResponse::new_template(
            "ingestion_modal.html",
            IngressFormErrorData{std::move(params.context), params.content.value_or(""), std::move(params.category),
                                 "You need to either add files or content"});
    }
    // Sizes and names only: what the user submitted stays out of the log.
    platform::log::info(kLogTarget, params.summary());

    // Moves the files out of params, so the emptiness check and the logged summary have to come
    // before it.
    auto files = co_await types::FileInfo::make_all(std::move(params.files), state->db(), user->id, state->config);
    if (!files) co_return HtmlError(std::move(files.error()));
    auto payloads = types::IngestionPayload::create_ingestion_payload(
        std::move(params.content), std::move(params.context), std::move(params.category), std::move(*files), user->id);
    if (!payloads) co_return HtmlError(std::move(payloads.error()));
    auto tasks = co_await types::IngestionTask::create_all_and_add_to_db(std::move(*payloads), user->id, state->db());
    if (!tasks) co_return HtmlError(std::move(tasks.error()));
    // Shows the tasks as the database call returned them, with no second read.
    co_return TemplateResponse::new_template("dashboard/current_task.html", CurrentTaskData{*user, std::move(*tasks)});
}

// The parameter has no name because only its presence matters: it puts this route under the same
// user requirement as the others. The answer is the button that loads the form again and is itself
// replaced by it.
asio::awaitable<PageResult> hide_ingress_form(RequireUser) {
    co_return http::Response(http::beast_http::status::ok, middlewares::kHtmlContentType,
                             std::string("<a class='btn btn-primary' hx-get='/ingress-form' hx-swap='outerHTML'>"
                                         "Add Content</a>"));
}

}  // namespace html_router::routes
