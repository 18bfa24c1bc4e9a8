-- Tasks move from the older `status` object to explicit state fields with leases and retries.
DEFINE FIELD IF NOT EXISTS state ON ingestion_task TYPE option<string>;
DEFINE FIELD IF NOT EXISTS attempts ON ingestion_task TYPE option<number>;
DEFINE FIELD IF NOT EXISTS max_attempts ON ingestion_task TYPE option<number>;
DEFINE FIELD IF NOT EXISTS scheduled_at ON ingestion_task TYPE option<datetime>;
DEFINE FIELD IF NOT EXISTS locked_at ON ingestion_task TYPE option<datetime>;
DEFINE FIELD IF NOT EXISTS lease_duration_secs ON ingestion_task TYPE option<number>;
DEFINE FIELD IF NOT EXISTS worker_id ON ingestion_task TYPE option<string>;
DEFINE FIELD IF NOT EXISTS error_code ON ingestion_task TYPE option<string>;
DEFINE FIELD IF NOT EXISTS error_message ON ingestion_task TYPE option<string>;
DEFINE FIELD IF NOT EXISTS last_error_at ON ingestion_task TYPE option<datetime>;
DEFINE FIELD IF NOT EXISTS priority ON ingestion_task TYPE option<number>;

REMOVE FIELD IF EXISTS status ON ingestion_task;
DEFINE FIELD status ON ingestion_task TYPE option<object>;

DEFINE INDEX IF NOT EXISTS idx_ingestion_task_state_sched ON ingestion_task FIELDS state, scheduled_at;

-- One time for the whole migration, so that fields set to "now" agree with each other.
LET $now = time::now();

-- The new index is built outside this transaction and looks empty from inside it, so the filters
-- on `state` are written as function calls, which the planner answers by scanning the table.
-- Each row takes only tasks that no earlier row has filled. A time that is missing (or, in very
-- old records, not a time) counts as now; a time kept as text is converted.
LET $pending = (SELECT count() AS count FROM ingestion_task WHERE type::is::none(state) GROUP ALL)[0].count ?? 0;
IF $pending > 0 {
    UPDATE ingestion_task SET
        state = "Pending",
        attempts = 0,
        scheduled_at = IF type::is::datetime(created_at) THEN created_at ELSE $now END,
        locked_at = NONE, error_message = NONE, last_error_at = NONE,
        max_attempts = 3, lease_duration_secs = 300, priority = 0, worker_id = NONE, error_code = NONE
        WHERE type::is::none(state) AND status != NONE AND status.name = "Created";

    UPDATE ingestion_task SET
        state = "Processing",
        attempts = IF type::is::number(status.attempts) THEN status.attempts ELSE 1 END,
        scheduled_at = IF type::is::datetime(status.last_attempt) THEN status.last_attempt
            ELSE IF type::is::string(status.last_attempt) AND status.last_attempt != "" THEN type::datetime(status.last_attempt)
            ELSE $now END,
        locked_at = IF type::is::datetime(status.last_attempt) THEN status.last_attempt
            ELSE IF type::is::string(status.last_attempt) AND status.last_attempt != "" THEN type::datetime(status.last_attempt)
            ELSE $now END,
        error_message = NONE, last_error_at = NONE,
        max_attempts = 3, lease_duration_secs = 300, priority = 0, worker_id = NONE, error_code = NONE
        WHERE type::is::none(state) AND status != NONE AND status.name = "InProgress";

    UPDATE ingestion_task SET
        state = "Succeeded",
        attempts = 1,
        scheduled_at = IF type::is::datetime(updated_at) THEN updated_at ELSE $now END,
        locked_at = NONE, error_message = NONE, last_error_at = NONE,
        max_attempts = 3, lease_duration_secs = 300, priority = 0, worker_id = NONE, error_code = NONE
        WHERE type::is::none(state) AND status != NONE AND status.name = "Completed";

    UPDATE ingestion_task SET
        state = "DeadLetter",
        attempts = 3,
        scheduled_at = IF type::is::datetime(updated_at) THEN updated_at ELSE $now END,
        locked_at = NONE,
        error_message = IF type::is::string(status.message) THEN status.message ELSE NONE END,
        last_error_at = IF type::is::datetime(updated_at) THEN updated_at ELSE $now END,
        max_attempts = 3, lease_duration_secs = 300, priority = 0, worker_id = NONE, error_code = NONE
        WHERE type::is::none(state) AND status != NONE AND status.name = "Error";

    UPDATE ingestion_task SET
        state = "Cancelled",
        attempts = 0,
        scheduled_at = IF type::is::datetime(updated_at) THEN updated_at ELSE $now END,
        locked_at = NONE, error_message = NONE, last_error_at = NONE,
        max_attempts = 3, lease_duration_secs = 300, priority = 0, worker_id = NONE, error_code = NONE
        WHERE type::is::none(state) AND status != NONE AND status.name = "Cancelled";

    -- Whatever is left, with an unknown status or none at all.
    UPDATE ingestion_task SET
        state = "Pending",
        attempts = 0,
        scheduled_at = IF type::is::datetime(updated_at) THEN updated_at ELSE $now END,
        locked_at = NONE, error_message = NONE, last_error_at = NONE,
        max_attempts = 3, lease_duration_secs = 300, priority = 0, worker_id = NONE, error_code = NONE
        WHERE type::is::none(state);
};

UPDATE ingestion_task SET max_attempts = 3 WHERE max_attempts = NONE;
UPDATE ingestion_task SET lease_duration_secs = 300 WHERE lease_duration_secs = NONE;
UPDATE ingestion_task SET attempts = 0 WHERE attempts = NONE;
UPDATE ingestion_task SET priority = 0 WHERE priority = NONE;
UPDATE ingestion_task SET scheduled_at = IF type::is::datetime(updated_at) THEN updated_at ELSE $now END
    WHERE scheduled_at = NONE;
UPDATE ingestion_task SET worker_id = NONE WHERE worker_id = "";
UPDATE ingestion_task SET status = NONE WHERE status != NONE;
