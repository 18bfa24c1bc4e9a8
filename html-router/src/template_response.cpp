/*
 * Describes pages to be rendered later instead of rendering them. A TemplateResponse pairs a kind
 * (full page, block, error or redirect) with its context, and into_response attaches it to an
 * otherwise empty response for a later stage to read. Errors are first turned into error pages, so
 * a PageResult ends up in the same form whether it holds a page or a failure.
 */
#include "html_router/template_response.hpp"

#include "platform/log/log.hpp"

namespace html_router {
namespace {

namespace jinja = platform::jinja;
using platform::http::Response;

constexpr std::string_view kLogTarget = "html_router::middlewares::response_middleware";

}  // namespace

TemplateResponse TemplateResponse::new_template(std::string_view template_name, TemplateValue context) {
    return {{TemplateKind::Full{std::string(template_name)}}, std::move(context)};
}

TemplateResponse TemplateResponse::new_partial(std::string_view template_name, std::string_view block_name,
                                               TemplateValue context) {
    return {{TemplateKind::Partial{std::string(template_name), std::string(block_name)}}, std::move(context)};
}

// The status is stored twice: in the kind, and as status_code in the context, where the template
// can print it.
TemplateResponse TemplateResponse::error(std::uint16_t status, std::string_view title, std::string_view description) {
    jinja::Map context{{"status_code", TemplateValue(static_cast<std::int64_t>(status))},
                       {"title", TemplateValue(title)},
                       {"description", TemplateValue(description)}};
    return {{TemplateKind::Error{status}}, TemplateValue(std::move(context))};
}

TemplateResponse TemplateResponse::redirect(std::string_view path) {
    return {{TemplateKind::Redirect{std::string(path)}}, TemplateValue()};
}

// The carrier's own status is 200 even for an error or a redirect; the real outcome is known only
// from the attached value.
Response into_response(TemplateResponse response) {
    Response carrier(platform::http::beast_http::status::ok);
    carrier.extensions().insert(std::move(response));
    return carrier;
}

// Internal details go to the log, while the page shows a fixed text.
TemplateResponse HtmlError::to_template_response() const {
    using Kind = common::AppError::Kind;
    if (const auto* failure = std::get_if<TemplateFailure>(&error_)) {
        platform::log::error(kLogTarget, "Template error: " + failure->message);
        return TemplateResponse::error(500, "Internal Server Error", "Something went wrong on our end.");
    }
    const auto& error = std::get<common::AppError>(error_);
    switch (error.kind()) {
        case Kind::NotFound:
            return TemplateResponse::error(404, "Page Not Found",
                                           "The page you're looking for doesn't exist or was removed.");
        case Kind::Validation:
            // The one case whose own message reaches the page. It is dereferenced unchecked, so a
            // Validation error must carry a message.
            return TemplateResponse::error(400, "Bad Request", *error.message());
        case Kind::Auth:
            return TemplateResponse::error(401, "Unauthorized", "You need to be logged in to access this page.");
        // Kinds not listed above, including ones added later, are logged in full and shown as a
        // 500.
        default:
            platform::log::error(kLogTarget, "Internal error: " + error.debug());
            return TemplateResponse::error(500, "Internal Server Error", "Something went wrong on our end.");
    }
}

Response into_response(HtmlError error) { return into_response(error.to_template_response()); }

// The alternative held picks the overload: a page goes straight to the carrier, an error through
// its error page first.
Response into_response(PageResult result) {
    return std::visit([](auto&& value) { return into_response(std::move(value)); }, std::move(result.result_));
}

}  // namespace html_router
