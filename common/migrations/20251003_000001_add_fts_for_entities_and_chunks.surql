-- Full-text search over entities and chunks, with English stemming.
-- The indexes are built after the commit: a build inside the transaction would not yet see the
-- analyzer defined here and fails on a table that has records.
DEFINE ANALYZER IF NOT EXISTS app_en_fts_analyzer
    TOKENIZERS class
    FILTERS lowercase, ascii, snowball(english);

DEFINE INDEX IF NOT EXISTS knowledge_entity_fts_name_idx ON TABLE knowledge_entity
    FIELDS name
    SEARCH ANALYZER app_en_fts_analyzer BM25 CONCURRENTLY;
DEFINE INDEX IF NOT EXISTS knowledge_entity_fts_description_idx ON TABLE knowledge_entity
    FIELDS description
    SEARCH ANALYZER app_en_fts_analyzer BM25 CONCURRENTLY;
DEFINE INDEX IF NOT EXISTS text_chunk_fts_chunk_idx ON TABLE text_chunk
    FIELDS chunk
    SEARCH ANALYZER app_en_fts_analyzer BM25 CONCURRENTLY;
