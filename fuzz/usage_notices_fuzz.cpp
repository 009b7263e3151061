// JSON an agent sends the usage probe: auth status notices, message chunks,
// command lists and a session's configuration options.
#include "check.hpp"
#include "engine_status/engine_status.hpp"
#include "engine_status/usage_notices.hpp"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  auto parsed = parse_json(fuzz::as_text(data, size));
  if (!parsed.ok()) return 0;
  const Json& value = *parsed;

  // One JSON value plays the payload of each notice kind in turn, so a single input reaches all
  // these readers, mostly with shapes they do not expect.
  EngineStatus status;
  apply_auth_status_update(status, notice::Extension{kAuthStatusMethod, value});
  std::string reply;
  append_agent_message_chunk(reply, notice::SessionUpdate{value});
  (void)offers_command(notice::SessionUpdate{value}, "usage");

  std::vector<Json> options;
  // Anything but an array leaves the list empty, which runs the option reader on a session without
  // options.
  if (value.is_array()) options.assign(value.begin(), value.end());
  auto [efforts, current] = read_thought_level_option(options);
  status.efforts = efforts;
  status.effort_default = current;
  if (current) {
    // This must come before the loop below, which dereferences the levels; a missing list stops
    // the run here.
    fuzz::check(efforts.has_value(), "a current level comes with the levels");
    bool listed = false;
    for (const auto& e : *efforts) listed = listed || e.value == *current;
    fuzz::check(listed, "the current level is one of the levels");
  }
  (void)to_json_text(engine_status_params(status));
  return 0;
}
