#pragma once
// Unified diffs over the schema text, as the definition snapshots keep them ("--- original",
// "+++ modified", then hunks). Applying is strict: every hunk must match the text exactly at the
// line it names, with no offset and no fuzz, or the whole patch fails.

#include <string>
#include <string_view>

#include "common/storage/migrations/error.hpp"

namespace common::storage::migrations {

// `text` with `patch` applied, or why the patch is malformed or does not match.
MigrationResult<std::string> apply_patch(std::string_view text, std::string_view patch);

// A patch that turns `before` into `after` (three lines of context), or an empty text when they
// are equal. apply_patch(before, make_patch(before, after)) gives `after`.
std::string make_patch(std::string_view before, std::string_view after);

}  // namespace common::storage::migrations
