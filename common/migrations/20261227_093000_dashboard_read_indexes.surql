-- A user's unfinished tasks are read from their own entries, not from every user's tasks in
-- those states. With an index on created_at alone beside (user_id, created_at), the engine counts
-- a user's chunks of the week from the index entries instead of reading each chunk with its vector.
DEFINE INDEX IF NOT EXISTS ingestion_task_user_state_idx ON ingestion_task FIELDS user_id, state;
DEFINE INDEX IF NOT EXISTS text_chunk_created_at_idx ON text_chunk FIELDS created_at;
