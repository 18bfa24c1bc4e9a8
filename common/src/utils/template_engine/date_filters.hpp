#pragma once

#include "platform/jinja/environment.hpp"

namespace common::utils::template_engine {

// datetimeformat, dateformat, timeformat and the global now().
void add_date_filters(platform::jinja::Environment& environment);

}  // namespace common::utils::template_engine
