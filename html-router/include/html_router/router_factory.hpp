#pragma once
// The web router: the page routes of every area (src/routes/<area>/), the embedded assets under
// "/assets", and the layers around them, declared once in RouterFactory::layers() in the order a
// request meets them: compression, cookie session, authentication session, response rendering,
// visit counting, the same-origin check of state-changing requests, then on protected routes the
// sign-in guard, then the handler. The layers also wrap the answers for unknown paths (the 404
// error page, never a redirect to sign-in) and for methods a path does not serve (405).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "html_router/html_state.hpp"
#include "platform/http/server/router.hpp"

namespace html_router {

using platform::http::Router;

class RouterFactory {
public:
    explicit RouterFactory(std::shared_ptr<const HtmlState> state) : app_state_(std::move(state)) {}

    RouterFactory& add_public_routes(Router router);
    RouterFactory& add_protected_routes(Router router);
    // Mounts the embedded assets at the url path; the directory name only names that tree.
    RouterFactory& with_public_assets(std::string url_path, std::string directory);
    RouterFactory& with_compression();

    Router build() &&;

private:
    // Where a layer applies: every answer (also 404 and 405), routes that matched, or only the
    // routes behind the sign-in guard.
    enum class Reach { Everything, MatchedRoutes, ProtectedRoutes };
    struct Layer {
        Reach reach;
        platform::http::Middleware middleware;
    };
    std::vector<Layer> layers() const;

    std::shared_ptr<const HtmlState> app_state_;
    std::vector<Router> public_routers_;
    std::vector<Router> protected_routers_;
    std::optional<std::pair<std::string, std::string>> public_assets_;
    bool compression_ = false;
};

// Every page route with the layers; handlers read the state with State<HtmlState>.
Router html_routes(std::shared_ptr<const HtmlState> state);

}  // namespace html_router
