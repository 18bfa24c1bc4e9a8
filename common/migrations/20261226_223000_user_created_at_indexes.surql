-- The weekly counters of a user read only that user's new rows, never every row with its vector.
DEFINE INDEX IF NOT EXISTS text_content_user_created_at_idx ON text_content FIELDS user_id, created_at;
DEFINE INDEX IF NOT EXISTS knowledge_entity_user_created_at_idx ON knowledge_entity FIELDS user_id, created_at;
DEFINE INDEX IF NOT EXISTS conversation_user_created_at_idx ON conversation FIELDS user_id, created_at;
DEFINE INDEX IF NOT EXISTS text_chunk_user_created_at_idx ON text_chunk FIELDS user_id, created_at;
