// The backend's job events: rows of job_events, written only by a job's
// JobEventLog (events/job_event_log.hpp), which makes their text. One
// function, one request.
#pragma once

#include <memory>

#include "platform/http.hpp"
#include "supabase/client.hpp"
#include "util/async/async.hpp"
#include "util/result.hpp"

namespace korvane {

// POST /rest/v1/job_events with `rows_text`: one row's JSON object or a JSON
// array of rows, read as the request goes out; context "insert job_events".
Task<Status> insert_job_events(SupabaseClient& client, std::shared_ptr<const HttpBodySource> rows_text);

}  // namespace korvane
