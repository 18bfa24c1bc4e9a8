-- Tasks live in ingestion_task now.
REMOVE TABLE job;
