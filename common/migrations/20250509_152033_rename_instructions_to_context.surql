-- Text contents keep the user's note in `context`; older records kept it in `instructions`.
DEFINE FIELD IF NOT EXISTS context ON text_content TYPE option<string>;
DEFINE FIELD OVERWRITE instructions ON text_content TYPE option<string>;

-- Where a record has both, `instructions` is the note the user wrote and wins.
UPDATE text_content SET context = instructions WHERE instructions != NONE;
UPDATE text_content UNSET instructions WHERE instructions != NONE;

REMOVE FIELD IF EXISTS instructions ON text_content;
