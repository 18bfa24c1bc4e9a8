/*
 * Turns the TemplateResponse a handler left in its response's extensions into the final answer.
 * The middleware notes whether the request came from htmx, runs the inner layers, takes the page
 * out and dispatches on its kind. Pages and blocks render the same way for both sorts of client,
 * while errors and redirects become headers for htmx and ordinary HTTP answers for others. A
 * response without a TemplateResponse passes through unchanged.
 */
#include "html_router/middlewares/response_middleware.hpp"

#include <nlohmann/json.hpp>

#include "html_router/template_response.hpp"
#include "platform/log/log.hpp"

namespace html_router::middlewares {
namespace {

namespace http = platform::http;
using http::Response;
using http::beast_http::status;
using common::utils::template_engine::TemplateEngine;

constexpr std::string_view kTarget = "html_router::middlewares::response_middleware";
constexpr std::string_view kCarriedHeaders[] = {"HX-Push", "HX-Trigger", "HX-Redirect"};
constexpr std::string_view kFallbackToast =
    R"({"toast":{"title":"Error","description":"An unexpected error occurred.", "type":"error"}})";

Response header_refusal() { return Response::text(status::internal_server_error, "failed to parse header value"); }

Response html(status code, std::string body) { return Response(code, kHtmlContentType, std::move(body)); }

Response fallback_page(status code) { return html(code, std::string(kFallbackErrorHtml)); }

// An attribute that is absent or not a string yields the default, so a toast can be built from any
// context.
std::string text_attribute(const TemplateValue& context, std::string_view name, std::string_view otherwise) {
    auto value = context.get_attr(name);
    return value.is_string() ? std::string(value.as_string()) : std::string(otherwise);
}

std::string toast_payload(const TemplateValue& context) {
    nlohmann::ordered_json payload{{"toast",
                                    {{"title", text_attribute(context, "title", "Error")},
                                     {"description", text_attribute(context, "description", "An error occurred.")},
                                     {"type", "error"}}}};
    // dump() throws on text that isn't valid UTF-8; the fixed toast then takes its place.
    try {
        return payload.dump();
    } catch (const nlohmann::json::exception& e) {
        platform::log::error(kTarget, std::string("Failed to serialize HX-Trigger payload: ") + e.what());
        return std::string(kFallbackToast);
    }
}

// Expects a Full or Partial kind, since std::get throws on any other; render() sees to that. The
// carrier is the handler's own response, from which only the htmx headers are kept: its status and
// body give way to the 200 and the rendered text.
Response render_page(const TemplateEngine& engine, const TemplateResponse& page, const Response& carrier) {
    std::expected<std::string, common::utils::template_engine::TemplateError> rendered;
    std::string what;
    if (const auto* full = std::get_if<TemplateKind::Full>(&page.template_kind.kind)) {
        rendered = engine.render(full->template_name, page.context);
        what = "Failed to render template '" + full->template_name + "': ";
    } else {
        const auto& partial = std::get<TemplateKind::Partial>(page.template_kind.kind);
        rendered = engine.render_block(partial.template_name, partial.block_name, page.context);
        what = "Failed to render block '" + partial.template_name + "/" + partial.block_name + "': ";
    }
    if (!rendered) {
        platform::log::error(kTarget, what + rendered.error().debug());
        return fallback_page(status::internal_server_error);
    }
    auto response = html(status::ok, std::move(*rendered));
    copy_htmx_headers(carrier.headers(), response.headers());
    return response;
}

Response render_error(const TemplateEngine& engine, const TemplateResponse& page, std::uint16_t code, bool htmx) {
    if (htmx) {
        auto payload = toast_payload(page.context);
        // JSON escapes line breaks and other characters below 0x20, so a description of two lines
        // passes, but a raw 0x7F stays in the text and gets the refusal.
        if (!valid_header_value(payload)) return header_refusal();
        // The toast travels in the header alone, so the status is 204 whatever the code: a 404
        // reaches htmx as 204 with HX-Trigger.
        auto response = Response::text(status::no_content, "");
        response.set_header("HX-Trigger", payload);
        return response;
    }
    auto status_code = static_cast<status>(code);
    auto rendered = engine.render("errors/error.html", page.context);
    if (!rendered) {
        platform::log::error(kTarget, "Critical: Failed to render 'errors/error.html': " + rendered.error().debug());
        // Keeps the error's own status, where a page that fails to render becomes a 500.
        return fallback_page(status_code);
    }
    return html(status_code, std::move(*rendered));
}

Response render_redirect(const std::string& path, bool htmx) {
    if (!valid_header_value(path)) return header_refusal();
    // A browser follows a 303 itself, before htmx can see it, and htmx would swap the target page
    // into the current one. HX-Redirect on a 200 makes it navigate instead.
    if (htmx) {
        auto response = Response::text(status::ok, "");
        response.set_header("HX-Redirect", path);
        return response;
    }
    Response response(status::see_other);
    response.set_header(http::beast_http::field::location, path);
    return response;
}

Response render(const TemplateEngine& engine, const TemplateResponse& page, const Response& carrier, bool htmx) {
    return std::visit(
        [&](const auto& kind) -> Response {
            using Kind = std::decay_t<decltype(kind)>;
            // Full and Partial share the last branch; a kind added to the variant would land there
            // too unless it gets its own.
            if constexpr (std::is_same_v<Kind, TemplateKind::Error>) return render_error(engine, page, kind.status, htmx);
            else if constexpr (std::is_same_v<Kind, TemplateKind::Redirect>) return render_redirect(kind.path, htmx);
            else return render_page(engine, page, carrier);
        },
        page.template_kind.kind);
}

}  // namespace

void copy_htmx_headers(const boost::beast::http::fields& source, boost::beast::http::fields& target) {
    for (auto name : kCarriedHeaders) {
        auto found = source.find(name);
        // set() replaces a header of that name already in the target.
        if (found != source.end()) target.set(name, found->value());
    }
}

bool valid_header_value(std::string_view value) {
    // Unsigned, because a signed char would make UTF-8 bytes negative and fail the 0x20 test. Tab
    // and an empty value pass; "/a\nb" doesn't, which keeps a value from starting a new header
    // line.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Presence alone decides; the header's value isn't read.
bool is_htmx_request(const http::Request& request) { return request.headers().find("HX-Request") != request.headers().end(); }

http::Middleware response_middleware(std::shared_ptr<const TemplateEngine> engine) {
    return [engine = std::move(engine)](http::Request& request, const http::Endpoint& next) -> asio::awaitable<Response> {
        bool htmx = is_htmx_request(request);
        auto response = co_await next(request);
        // Taken out of the extensions, so a further layer outside won't find the page and render
        // it again.
        auto page = response.extensions().remove<TemplateResponse>();
        if (!page) co_return response;
        co_return render(*engine, *page, response, htmx);
    };
}

}  // namespace html_router::middlewares
