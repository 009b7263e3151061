/*
 * Makes job events and turns them into rows for the backend. The milestone constructors end in
 * job_event_with_code, which puts the code into the event's data beside the values its message was
 * worded from. An event then leaves by one of two routes: as a Json row, or directly as text,
 * whole or in pieces. The routes have to agree on the keys and on null for an absent message, so a
 * change to the row must be made in each of them.
 */
#include "events/job_event.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "events/coded_error.hpp"
#include "platform/memory.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

// The default is an empty object rather than null, so that events without values still have a
// place for their code.
JobEvent log_event(const char* code, std::string message, Json data = Json::object()) {
  return job_event_with_code(event_kind::kLog, code, std::move(message), std::move(data));
}

// The text to_json_text gives of `value` with NulChar::kReplace, its strings
// written by append_json_string; numbers other than integers go the
// writer's own way.
// Recurses once per level, as the writer does.
void append_json_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // get_ptr reads the members in place; a get by value would copy the whole subtree at every
      // level.
      for (const auto& [key, item] : *value.get_ptr<const Json::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, key, NulChar::kReplace);
        out.push_back(':');
        append_json_value(out, item);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : *value.get_ptr<const Json::array_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      append_json_string(out, *value.get_ptr<const std::string*>(), NulChar::kReplace);
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so
      // to_chars cannot run out of room and its error code needs no look.
      char digits[24];
      // Read by its own signedness: an unsigned value above 9223372036854775807 would come out
      // negative as int64.
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    // Floating-point numbers end up here, so their digits match those of the Json route.
    default:
      out += to_json_text(value);
  }
}

}  // namespace

// The message is always present here: an empty one is written as "", not as null.
JobEvent job_event(std::string kind, std::string message) {
  return JobEvent{std::move(kind), std::move(message), Json::object()};
}

JobEvent job_event_with_code(std::string kind, const std::string& code, std::string message, Json data) {
  // The check keeps other data as it is: indexing by key would turn null into an object and throw
  // on an array.
  if (data.is_object()) data["code"] = code;
  return JobEvent{std::move(kind), std::move(message), std::move(data)};
}

JobEvent error_event(const Error& error) {
  // The params are copied into the new event, so adding the code there leaves the error's own
  // untouched.
  if (const auto* coded = error.find<CodedError>())
    return job_event_with_code(event_kind::kError, coded->code, coded->message, coded->params);
  return job_event(event_kind::kError, error.one_line());
}

Json job_event_row(const JobEvent& event, const std::string& job_id) {
  return Json{{"job_id", job_id},
              {"kind", event.kind},
              {"message", event.message ? Json(*event.message) : Json(nullptr)},
              {"payload", event.data}};
}

Json job_event_rows(const std::vector<JobEvent>& events, const std::string& job_id) {
  // Starts as an array so that no events give [] and not null.
  Json rows = Json::array();
  for (const auto& e : events) rows.push_back(job_event_row(e, job_id));
  return rows;
}

// Members in ascending key order, as to_json_text writes the row's object.
void append_job_event_row_text(std::string& out, const JobEvent& event, std::string_view job_id) {
  out += "{\"job_id\":";
  append_json_string(out, job_id, NulChar::kReplace);
  out += ",\"kind\":";
  append_json_string(out, event.kind, NulChar::kReplace);
  out += ",\"message\":";
  if (event.message) {
    append_json_string(out, *event.message, NulChar::kReplace);
  } else {
    out += "null";
  }
  out += ",\"payload\":";
  append_json_value(out, event.data);
  out.push_back('}');
}

void put_job_event_row_text(JobEvent event, std::string_view job_id, std::string& scratch,
                            const std::function<void(std::string_view)>& put) {
  constexpr size_t kPiece = size_t{64} << 10;
  // Up to 65536 bytes, or with no message, the row goes out in a single call; only a longer
  // message is worth cutting up.
  if (!event.message || event.message->size() <= kPiece) {
    scratch.clear();
    append_job_event_row_text(scratch, event, job_id);
    put(scratch);
    release_json(event.data);
    return;
  }
  scratch = "{\"job_id\":";
  append_json_string(scratch, job_id, NulChar::kReplace);
  scratch += ",\"kind\":";
  append_json_string(scratch, event.kind, NulChar::kReplace);
  // The message's opening quote is written here and its closing one after the loop, since the
  // pieces between them come without quotes.
  scratch += ",\"message\":\"";
  // The view points into scratch, which is overwritten next, so `put` must be done with it when it
  // returns.
  put(scratch);
  // Escaped a piece at a time, each cut before a character's first byte,
  // which escapes the same as the whole; each piece's quotes are left out.
  const char* kept_from = event.message->data();
  for (std::string_view rest = *event.message; !rest.empty();) {
    // In 70000 bytes with a three-byte character at 65535, the cut moves from 65536 to 65538 and
    // leaves 4462 for the next round. A piece has at least one byte, so the loop ends.
    size_t n = std::min(kPiece, rest.size());
    while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
    scratch.clear();
    append_json_string(scratch, rest.substr(0, n), NulChar::kReplace);
    put(std::string_view(scratch).substr(1, scratch.size() - 2));
    rest.remove_prefix(n);
    // Must follow remove_prefix: rest now starts at the first byte still to be read, and
    // everything before it has been handed over. The returned pointer is where the next release
    // begins.
    kept_from = platform::release_pages(kept_from, rest.data());
  }
  scratch = "\",\"payload\":";
  append_json_value(scratch, event.data);
  scratch.push_back('}');
  put(scratch);
  release_json(event.data);
}

JobEvent inputs_downloaded_event(const std::vector<std::string>& names) {
  std::string joined = join(names, ", ");
  // "files" is one joined string, not an array, and "count" stays a number beside it.
  return log_event(event_code::kInputsDownloaded,
                   "Downloaded " + std::to_string(names.size()) + " input file(s): " + joined,
                   Json{{"count", names.size()}, {"files", joined}});
}

JobEvent drawings_found_event(const std::vector<std::string>& names) {
  std::string joined = join(names, ", ");
  return log_event(event_code::kDrawingsFound, "Found " + std::to_string(names.size()) + " DXF drawing(s): " + joined,
                   Json{{"count", names.size()}, {"files", joined}});
}

JobEvent freecad_starting_event() { return log_event(event_code::kFreecadStarting, "Starting FreeCAD"); }

JobEvent freecad_started_event() { return log_event(event_code::kFreecadStarted, "FreeCAD is ready"); }

JobEvent agent_started_event(const std::string& agent_name, const std::string& engine_id) {
  return log_event(event_code::kAgentStarted, "Started " + agent_name + " (engine " + engine_id + ")",
                   Json{{"agent", agent_name}, {"engine", engine_id}});
}

JobEvent effort_set_event(const std::string& effort) {
  // Both pairs of braces matter: with one, Json would build an array of two strings, which gets no
  // code.
  return log_event(event_code::kEffortSet, "Thinking effort: " + effort, Json{{"effort", effort}});
}

JobEvent effort_unsupported_event(const std::string& requested) {
  return log_event(event_code::kEffortUnsupported,
                   "The agent does not offer a thinking effort setting; requested " + requested,
                   Json{{"effort", requested}});
}

JobEvent permission_event(const std::string& outcome, const std::string& tool) {
  return log_event(event_code::kPermission, "Permission " + outcome + ": " + tool,
                   Json{{"outcome", outcome}, {"tool", tool}});
}

JobEvent freecad_cleaned_event(std::uint64_t count) {
  return log_event(event_code::kFreecadCleaned,
                   "Closed " + std::to_string(count) + " FreeCAD document(s) left open by the agent",
                   Json{{"count", count}});
}

JobEvent models_ready_event(const std::vector<std::string>& paths) {
  std::string joined = join(paths, ", ");
  return log_event(event_code::kModelsReady, std::to_string(paths.size()) + " STEP model(s) ready: " + joined,
                   Json{{"count", paths.size()}, {"files", joined}});
}

JobEvent outputs_uploaded_event(std::uint64_t count) {
  return log_event(event_code::kOutputsUploaded, "Uploaded " + std::to_string(count) + " output file(s)",
                   Json{{"count", count}});
}

JobEvent workspace_removed_event() {
  return log_event(event_code::kWorkspaceRemoved, "Removed the job's temporary files");
}

JobEvent timed_out_event(std::uint64_t seconds) {
  // Goes past log_event, which would file it under kind "log".
  return job_event_with_code(event_kind::kError, event_code::kTimedOut,
                             "Timed out after " + std::to_string(seconds) + "s, stopping the agent",
                             Json{{"seconds", seconds}});
}

JobEvent output_too_large_event(const std::string& relative_path) {
  // The size in the message is fixed text that matches kMaxOutputFileBytes (50 * 1024 * 1024 =
  // 52428800); change the two together.
  return job_event_with_code(event_kind::kError, event_code::kOutputTooLarge,
                             "Skipped " + relative_path + ": larger than 50 MiB", Json{{"name", relative_path}});
}

std::string agent_display_name(const Json& initialize_reply) {
  const Json* info = json_get(initialize_reply, "agentInfo");
  std::string name = "ACP agent";
  std::string version;
  if (info) {
    const Json* found = json_get(*info, "title");
    // The name is looked up only when no title is found; a found value that is not a string leaves
    // "ACP agent" standing.
    if (!found) found = json_get(*info, "name");
    if (found && found->is_string()) name = found->get<std::string>();
    version = json_string(*info, "version").value_or("");
  }
  // Trimming removes the space left over when there is no version: "ACP agent " becomes "ACP
  // agent".
  return utf8_lossy(trim_white_space(name + " " + version));
}

}  // namespace korvane
