#pragma once
// What an ingestion that never stored its content leaves under its source id (the task's id),
// removed by whoever finds nobody left to finish it: the worker for a task that ended, the job
// deletion together with the task.

// Statements for a transaction that binds $source_id and $user_id. The source's edges go first,
// so an entity still joined by an edge is one another content needs: it stays.
#define VELKA_RELEASE_SOURCE_RECORDS \
    "DELETE relates_to WHERE metadata.source_id = $source_id AND metadata.user_id = $user_id;\n" \
    "DELETE text_chunk WHERE source_id = $source_id AND user_id = $user_id;\n" \
    "DELETE knowledge_entity WHERE source_id = $source_id AND user_id = $user_id\n" \
    "AND array::len(->relates_to) = 0 AND array::len(<-relates_to) = 0;\n"
