// Writing a job's collected events to the backend table job_events, one
// batch per flush. Writing events never fails a job: a batch the backend does
// not take is logged and dropped, and a refusal of the worker's right to
// write them ("42501") turns the job's recording off for good.
#pragma once

#include "events/event_translator.hpp"
#include "util/async.hpp"

namespace korvane {

// PostgreSQL's insufficient-privilege code.
inline constexpr const char* kRecordingRefusedCode = "42501";
inline constexpr const char* kEventsTable = "job_events";

// Takes every collected event (with the pending streamed text first when
// `close_pending`) and inserts them as one array. A translator without a
// job binding only empties its list. Never fails.
Task<void> flush_job_events(EventTranslator& events, bool close_pending);

}  // namespace korvane
