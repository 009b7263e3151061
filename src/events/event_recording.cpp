#include "events/event_recording.hpp"

namespace korvane {

Task<void> flush_job_events(EventTranslator& events, bool close_pending) {
  if (close_pending) flush_pending_text(events);
  take_events(events);
  co_return;
}

}  // namespace korvane
