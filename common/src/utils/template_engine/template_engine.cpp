#include "common/utils/template_engine.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace common::utils::template_engine {

TemplateResult<std::string> TemplateEngine::render(std::string_view name, const Value& context) const {
    auto out = environment_->render(name, context);
    if (!out) return std::unexpected(TemplateError(std::move(out.error())));
    return std::move(*out);
}

TemplateResult<std::string> TemplateEngine::render_block(std::string_view name, std::string_view block,
                                                         const Value& context) const {
    auto out = environment_->render_block(name, block, context);
    if (!out) return std::unexpected(TemplateError(std::move(out.error())));
    return std::move(*out);
}

TemplateEngine create_template_engine(std::span<const TemplateFile> templates) {
    auto environment = std::make_shared<platform::jinja::Environment>();
    for (const auto& file : templates) {
        if (auto added = environment->add_template(std::string(file.name), file.source); !added) {
            // Templates are fixed at build time, so this is a defective build, not bad input.
            std::fprintf(stderr, "Embedded an invalid template: %s\n", added.error().display().c_str());
            std::fflush(stderr);
            // _Exit: other threads (database pools, runtimes) may be running; run no destructors.
            std::_Exit(101);
        }
    }
    add_extra_filters(*environment);
    return TemplateEngine(std::move(environment));
}

}  // namespace common::utils::template_engine
