-- Site-wide counters, kept in the one record analytics:current.
DEFINE TABLE IF NOT EXISTS analytics SCHEMALESS;
DEFINE FIELD IF NOT EXISTS page_loads ON analytics TYPE number;
DEFINE FIELD IF NOT EXISTS visitors ON analytics TYPE number;
