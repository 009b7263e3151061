/*
 * Sends the rows' text as one insert into job_events, passing the shared source on.
 */
#include "supabase/job_events.hpp"

#include "supabase/rest.hpp"

namespace korvane {

Task<Status> insert_job_events(SupabaseClient& client, std::shared_ptr<const HttpBodySource> rows_text) {
  co_return co_await rest::insert_text(client, "job_events", std::move(rows_text));
}

}  // namespace korvane
