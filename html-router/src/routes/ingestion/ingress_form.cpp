// The ingress form.

#include "routes/ingestion/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_ingress_form(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> process_ingress_form(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> hide_ingress_form(RequireUser) { co_return not_built_page(); }

}  // namespace html_router::routes
