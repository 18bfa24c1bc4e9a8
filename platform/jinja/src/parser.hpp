#pragma once
// Turns a template source into its syntax tree.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ast.hpp"
#include "platform/jinja/error.hpp"

namespace platform::jinja {

std::expected<std::unique_ptr<Template>, Error> parse_template(std::string name, std::string_view source,
                                                               bool autoescape);

}  // namespace platform::jinja
