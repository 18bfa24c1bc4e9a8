#pragma once
// What page handlers return. A handler never writes HTML: it names a template (or one block of
// it) with a context, asks for an error page, or asks for a redirect. The value travels inside an
// empty 200 response to the response middleware, which renders it once it knows whether the
// request came from htmx. A handler that fails returns an HtmlError, which becomes an error page
// the same way.
//
//   asio::awaitable<PageResult> show(RequireUser user) {
//       co_return TemplateResponse::new_template("chat/base.html", context);
//   }

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "common/storage/types/stored_object.hpp"
#include "common/utils/template_engine.hpp"
#include "platform/http/server/response.hpp"

namespace html_router {

namespace asio = boost::asio;
using TemplateValue = common::utils::template_engine::Value;

struct TemplateKind {
    struct Full {
        std::string template_name;
    };
    struct Partial {
        std::string template_name;
        std::string block_name;
    };
    struct Error {
        std::uint16_t status;
    };
    struct Redirect {
        std::string path;
    };
    std::variant<Full, Partial, Error, Redirect> kind;
};

struct TemplateResponse {
    TemplateKind template_kind;
    TemplateValue context;

    static TemplateResponse new_template(std::string_view template_name, TemplateValue context);
    static TemplateResponse new_partial(std::string_view template_name, std::string_view block_name,
                                        TemplateValue context);
    // A context record converts by its field declaration.
    template <common::storage::types::Record T>
    static TemplateResponse new_template(std::string_view template_name, const T& context) {
        return new_template(template_name, common::storage::types::to_template(context));
    }
    template <common::storage::types::Record T>
    static TemplateResponse new_partial(std::string_view template_name, std::string_view block_name, const T& context) {
        return new_partial(template_name, block_name, common::storage::types::to_template(context));
    }
    // Context: status_code, title and description.
    static TemplateResponse error(std::uint16_t status, std::string_view title, std::string_view description);
    static TemplateResponse redirect(std::string_view path);
};

// Status 200, no headers, an empty body and the TemplateResponse in the response's extensions.
// Headers a handler adds to the result travel with it; the middleware keeps "HX-Push",
// "HX-Trigger" and "HX-Redirect" of them.
platform::http::Response into_response(TemplateResponse response);

class HtmlError {
public:
    // Every AppError converts, so handlers pass their callees' failures on unchanged.
    HtmlError(common::AppError error) : error_(std::move(error)) {}
    static HtmlError template_error(std::string message) { return HtmlError(TemplateFailure{std::move(message)}); }

    const common::AppError* app_error() const { return std::get_if<common::AppError>(&error_); }
    const std::string* template_message() const {
        const auto* failure = std::get_if<TemplateFailure>(&error_);
        return failure ? &failure->message : nullptr;
    }

    // The error page of the failure: 404, 400 (the validation message shown), 401, or 500
    // (logged at ERROR with the failure's debug form).
    TemplateResponse to_template_response() const;

private:
    struct TemplateFailure {
        std::string message;
    };
    explicit HtmlError(TemplateFailure failure) : error_(std::move(failure)) {}

    std::variant<common::AppError, TemplateFailure> error_;
};

platform::http::Response into_response(HtmlError error);

// What a page handler returns: a page, a failure, or a response of its own (a stream, JSON, a
// TemplateResponse that carries extra headers).
class PageResult {
public:
    PageResult(TemplateResponse page) : result_(std::move(page)) {}
    PageResult(HtmlError error) : result_(std::move(error)) {}
    PageResult(common::AppError error) : result_(HtmlError(std::move(error))) {}
    PageResult(platform::http::Response response) : result_(std::move(response)) {}

    friend platform::http::Response into_response(PageResult result);

private:
    std::variant<TemplateResponse, HtmlError, platform::http::Response> result_;
};

}  // namespace html_router
