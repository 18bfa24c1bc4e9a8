#pragma once
// The fake's default answer for each route, and the reading of recorded multipart bodies.

#include <string_view>
#include <vector>

#include "testing/fake_model_service.hpp"

namespace testing::fake {

ScriptedAnswer default_answer(std::string_view route, const RecordedRequest& request);

std::vector<RecordedPart> multipart_parts(std::string_view content_type, std::string_view body);

}  // namespace testing::fake
