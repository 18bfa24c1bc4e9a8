#pragma once
// Events of the stages, written inside the span of the running stage (a coroutine cannot keep a
// span entered across its suspensions, so each event enters it).

#include <initializer_list>
#include <string_view>

#include "composite_retrieval/pipeline/context.hpp"
#include "platform/log/log.hpp"

namespace composite_retrieval::pipeline::stages {

inline constexpr std::string_view kStagesTarget = "composite_retrieval::pipeline::stages";

inline void stage_event(const RetrievalContext& context, platform::log::Level level, std::string_view message,
                        std::initializer_list<platform::log::Field> fields = {}) {
    if (!platform::log::enabled(level, kStagesTarget)) return;
    platform::log::InSpan in(context.span);
    platform::log::emit(level, kStagesTarget, message, {fields.begin(), fields.size()});
}

inline void stage_debug(const RetrievalContext& context, std::string_view message,
                        std::initializer_list<platform::log::Field> fields = {}) {
    stage_event(context, platform::log::Level::Debug, message, fields);
}

inline void stage_warn(const RetrievalContext& context, std::string_view message,
                       std::initializer_list<platform::log::Field> fields = {}) {
    stage_event(context, platform::log::Level::Warn, message, fields);
}

}  // namespace composite_retrieval::pipeline::stages
