-- Chat conversations.
DEFINE TABLE IF NOT EXISTS conversation SCHEMALESS;
DEFINE FIELD IF NOT EXISTS created_at ON conversation TYPE datetime;
DEFINE FIELD IF NOT EXISTS updated_at ON conversation TYPE datetime;
DEFINE FIELD IF NOT EXISTS user_id ON conversation TYPE string;
DEFINE FIELD IF NOT EXISTS title ON conversation TYPE string;
DEFINE INDEX IF NOT EXISTS conversation_user_id_idx ON conversation FIELDS user_id;
DEFINE INDEX IF NOT EXISTS conversation_user_created_at_idx ON conversation FIELDS user_id, created_at;
DEFINE INDEX IF NOT EXISTS conversation_created_at_idx ON conversation FIELDS created_at;
