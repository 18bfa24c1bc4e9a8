/*
 * Turns raw path parameters into text: percent escapes are decoded first and the result is then
 * checked as UTF-8, since an escape such as %FF can itself produce a bad byte.
 */
#include "percent.hpp"
#include "platform/http/server/handler.hpp"

namespace platform::http {

std::expected<std::string, Response> decode_path_param(const PathParam& param) {
    std::string decoded = percent::decode(param.raw);
    if (!percent::is_utf8(decoded))
        return std::unexpected(Response::text(beast_http::status::bad_request,
                                              "Invalid URL: path parameter `" + param.name + "` is not valid UTF-8"));
    return decoded;
}

std::expected<Path<std::string>, Response> Path<std::string>::from_request(Request& request) {
    const auto& params = request.path_params();
    // A wrong count comes from the route's pattern and not from the client, hence a 500, while
    // undecodable text is the client's 400.
    if (params.size() != 1)
        return std::unexpected(Response::text(
            beast_http::status::internal_server_error,
            "Wrong number of path arguments for `Path`. Expected 1 but got " + std::to_string(params.size())));
    auto value = decode_path_param(params.front());
    if (!value) return std::unexpected(std::move(value.error()));
    return Path(std::move(*value));
}

}  // namespace platform::http
