#include "common/utils/template_engine.hpp"
#include "date_filters.hpp"

namespace common::utils::template_engine {

namespace jinja = platform::jinja;

namespace {

// `{{ n }} item{{ n|pluralize }}`: "" for one, "s" otherwise; a list or text counts its length.
// Optional arguments give the singular and plural suffixes.
jinja::CallResult<Value> pluralize(jinja::CallContext&, const Value& value, const jinja::Args& args) {
    std::string singular, plural = "s";
    if (!args.positional.empty()) singular = args.positional[0].to_string();
    if (args.positional.size() > 1) plural = args.positional[1].to_string();
    for (const auto& kw : args.keyword) {
        if (kw.name == "singular") singular = kw.value.to_string();
        else if (kw.name == "plural") plural = kw.value.to_string();
        else return std::unexpected(jinja::CallError{"pluralize() got an unexpected keyword argument '" + std::string(kw.name) + "'", std::nullopt});
    }
    double count = 0;
    switch (value.kind()) {
        case Value::Kind::Int:
        case Value::Kind::Float:
        case Value::Kind::Bool: count = value.to_double(); break;
        case Value::Kind::List: count = static_cast<double>(value.as_list().size()); break;
        case Value::Kind::Map: count = static_cast<double>(value.as_map().size()); break;
        case Value::Kind::String: count = static_cast<double>(value.as_string().size()); break;
        default:
            return std::unexpected(jinja::CallError{"pluralize() expects a number or a sequence, got " + value.type_name(), std::nullopt});
    }
    return Value(count == 1 ? singular : plural);
}

}  // namespace

void add_extra_filters(jinja::Environment& environment) {
    // truncate, striptags, filesizeformat, cycler and joiner come with the template language.
    environment.add_filter("pluralize", pluralize);
    add_date_filters(environment);
}

}  // namespace common::utils::template_engine
