#pragma once
// The fake's default answer for each route, and the reading of recorded multipart bodies.

#include <string_view>
#include <vector>

#include "testing/fake_model_service.hpp"

namespace testing::fake {

// With `per_model_embeddings`, a default vector depends on the model asked for as well.
ScriptedAnswer default_answer(std::string_view route, const RecordedRequest& request, bool per_model_embeddings);

std::vector<RecordedPart> multipart_parts(std::string_view content_type, std::string_view body);

}  // namespace testing::fake
