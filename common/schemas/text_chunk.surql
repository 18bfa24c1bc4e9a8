-- Chunks of text contents with their embeddings.
DEFINE TABLE IF NOT EXISTS text_chunk SCHEMALESS;
DEFINE FIELD IF NOT EXISTS created_at ON text_chunk TYPE datetime;
DEFINE FIELD IF NOT EXISTS updated_at ON text_chunk TYPE datetime;
DEFINE FIELD IF NOT EXISTS source_id ON text_chunk TYPE string;
DEFINE FIELD IF NOT EXISTS chunk ON text_chunk TYPE string;
DEFINE FIELD IF NOT EXISTS embedding ON text_chunk TYPE array<float>;
DEFINE FIELD IF NOT EXISTS user_id ON text_chunk TYPE string;
DEFINE INDEX IF NOT EXISTS idx_embedding_chunks ON text_chunk FIELDS embedding HNSW DIMENSION 1536;
DEFINE INDEX IF NOT EXISTS text_chunk_source_id_idx ON text_chunk FIELDS source_id;
DEFINE INDEX IF NOT EXISTS text_chunk_user_id_idx ON text_chunk FIELDS user_id;
DEFINE INDEX IF NOT EXISTS text_chunk_user_created_at_idx ON text_chunk FIELDS user_id, created_at;
DEFINE INDEX IF NOT EXISTS text_chunk_created_at_idx ON text_chunk FIELDS created_at;
