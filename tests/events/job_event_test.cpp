/*
 * Checks how job events are built, turned into database rows and written out as JSON text.
 * Builders for milestones and errors yield a kind, a message and data; job_event_row() and
 * job_event_rows() put these under a job id. The two text writers, one appending to a string and
 * one handing out pieces, skip the Json row, so they are held to the exact text that
 * to_json_text() gives for it with NulChar::kReplace. A change to the row's shape or escaping
 * therefore has to be made on both sides. The remaining tests cover the upload size limit and the
 * agent's display name.
 */
#include "events/job_event.hpp"

#include <gtest/gtest.h>

#include "awkward_events.hpp"
#include "events/coded_error.hpp"

using namespace korvane;

namespace {

// There is no handling of a failed parse here, so the texts passed in must be valid JSON.
Json parse(const char* text) { return parse_json(text).value(); }

// An existing code is overwritten and the other members stay: {"code":"old","n":1} becomes
// {"code":"c","n":1}. Arrays, strings and null have no place for a code and pass unchanged.
TEST(JobEventWithCode, SetsTheCodeOnlyInObjectData) {
  struct Case {
    const char* data;
    const char* expected;
  } cases[] = {
      {R"({})", R"({"code":"c"})"},
      {R"({"code":"old","n":1})", R"({"code":"c","n":1})"},
      {R"([1])", R"([1])"},
      {R"("text")", R"("text")"},
      {R"(null)", R"(null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    JobEvent e = job_event_with_code("log", "c", "m", parse(c.data));
    EXPECT_EQ(e.kind, "log");
    EXPECT_EQ(e.message, "m");
    EXPECT_EQ(e.data, parse(c.expected));
  }
}

TEST(ErrorEvent, CodedFailuresGiveTheirMessageAndParamsOtherErrorsTheirChain) {
  // context() puts its text in front, so this chain reads "unpack: bsdtar exited with 1". It
  // becomes part of the coded message below, whereas the contexts added around the coded error,
  // "prepare" and "job", do not show.
  Error unpack = Error("bsdtar exited with 1").context("unpack");
  struct Case {
    const char* name;
    Error error;
    std::string message;
    const char* data;
  } cases[] = {
      {"coded under contexts", archive_unreadable_error("parts.zip", unpack).context("prepare").context("job"),
       "Could not unpack parts.zip: unpack: bsdtar exited with 1", R"({"code":"archive_unreadable","name":"parts.zip"})"},
      {"coded alone", no_step_output_error(), "The agent finished without producing a STEP model.",
       R"({"code":"no_step_output"})"},
      {"plain with two causes", Error("disk full").context("write inputs/a.dxf").context("download a.dxf"),
       "download a.dxf: write inputs/a.dxf: disk full", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobEvent e = error_event(c.error);
    EXPECT_EQ(e.kind, "error");
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.data, parse(c.data));
    // A failed job reports the same text as its error event.
    EXPECT_EQ(job_failure_text(c.error), c.message);
  }
}

TEST(JobEventRows, CopyEveryEventInOrderWithNullForAMissingMessage) {
  // The first event has no message and the second no data: the rows carry null for the one and an
  // empty object for the other.
  std::vector<JobEvent> events = {JobEvent{"plan", std::nullopt, parse(R"({"entries":[]})")},
                                  job_event("agent_message", "hi")};
  Json rows = job_event_rows(events, "job-1");
  EXPECT_EQ(to_json_text(rows),
            R"([{"job_id":"job-1","kind":"plan","message":null,"payload":{"entries":[]}},)"
            R"({"job_id":"job-1","kind":"agent_message","message":"hi","payload":{}}])");

  // The rows own their payload, so changing one must leave the event as it was.
  rows[0]["payload"]["entries"].push_back(1);
  EXPECT_EQ(events[0].data, parse(R"({"entries":[]})"));

  // No events give an empty array, not null.
  EXPECT_EQ(job_event_rows({}, "job-1"), Json::array());
}

TEST(JobEventRowText, IsTheTextOfTheRow) {
  // The job id is escaped like any other text, so it too is tried empty, with a quote, a backslash
  // and a control byte, and with a byte that is not valid UTF-8.
  const char* job_ids[] = {"job-1", "", "quote \" slash \\ ctl \x01", "jöb \xff"};
  for (const char* job_id : job_ids) {
    for (const JobEvent& event : korvane::testing::awkward_events()) {
      SCOPED_TRACE(std::string(job_id) + " / " + event.kind + " / " + event.message.value_or("(none)"));
      // Text already in the string must survive, as the function appends to it.
      std::string text = "kept:";
      append_job_event_row_text(text, event, job_id);
      EXPECT_EQ(text, "kept:" + to_json_text(job_event_row(event, job_id), NulChar::kReplace));
    }
  }
  // Each kind of byte to escape, or not, at every place of a text that
  // spans a few words.
  for (const std::string& special : std::initializer_list<std::string>{
           "\"", "\\", "\n", "\x01", "\x1f", " ", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xff", std::string(1, '\0')}) {
    // Eighteen letters leave 19 places, from before the first to after the last.
    for (size_t at = 0; at <= 18; ++at) {
      std::string message(18, 'a');
      message.insert(at, special);
      SCOPED_TRACE(message);
      const JobEvent event = job_event("agent_message", message);
      std::string text;
      append_job_event_row_text(text, event, "j");
      EXPECT_EQ(text, to_json_text(job_event_row(event, "j"), NulChar::kReplace));
    }
  }
}

// A long message goes in pieces, cut wherever a piece would end: the
// pieces make the row's text.
TEST(JobEventRowText, InPiecesIsTheTextOfTheRow) {
  const std::string piece_sized(64 << 10, 'a');
  std::vector<JobEvent> events = korvane::testing::awkward_events();
  for (const std::string& special : std::initializer_list<std::string>{
           "\"", "\n", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xff", std::string(1, '\0')}) {
    // The special text starts 1, 2 or 3 bytes before the 64 KiB mark, so a character of several
    // bytes can straddle it: the four-byte one starting 2 before has two bytes on each side.
    for (size_t before : {size_t{1}, size_t{2}, size_t{3}}) {
      std::string message = piece_sized + piece_sized;
      // As many bytes are replaced as are put in, so the message keeps its length of 131072 bytes.
      message.replace(piece_sized.size() - before, special.size(), special);
      events.push_back(job_event("agent_message", message));
    }
  }
  // Each of these 196608 bytes is escaped as six characters, so the text grows far beyond the
  // message it comes from.
  events.push_back(job_event("agent_message", std::string(3 << 16, '\x01')));
  for (const JobEvent& event : events) {
    SCOPED_TRACE(event.kind + " / " + event.message.value_or("(none)").substr(0, 40));
    std::string scratch, text;
    size_t pieces = 0;
    // The piece is copied within the call, so nothing here relies on the view staying valid
    // afterwards.
    put_job_event_row_text(event, "j", scratch, [&](std::string_view piece) {
      text += piece;
      ++pieces;
    });
    EXPECT_EQ(text, to_json_text(job_event_row(event, "j"), NulChar::kReplace));
    // Joining correctly is not enough: a long message must also really have been split. Events
    // without a message are left out of this check.
    if (event.message && event.message->size() > piece_sized.size()) { EXPECT_GT(pieces, 3u); }
  }
}

// 50 * 1024 * 1024 is 52428800. The limit itself is allowed and one byte more is too large.
TEST(OutputFileSize, FiftyMebibytesIsStillUploaded) {
  EXPECT_FALSE(output_file_too_large(52'428'800));
  EXPECT_TRUE(output_file_too_large(52'428'801));
}

// Each event says the same thing twice: as a finished sentence in the message, and as a code with
// its parameters in the data. File lists are joined with ", " in both. The kind is "error" for
// timeouts, skipped outputs and failures, and "log" for the rest.
TEST(MilestoneEvents, CarryTheCatalogueTexts) {
  struct Case {
    JobEvent event;
    const char* kind;
    const char* message;
    const char* data;
  } cases[] = {
      {inputs_downloaded_event({"a.dxf", "b.zip"}), "log", "Downloaded 2 input file(s): a.dxf, b.zip",
       R"({"code":"inputs_downloaded","count":2,"files":"a.dxf, b.zip"})"},
      {drawings_found_event({"x/a.dxf"}), "log", "Found 1 DXF drawing(s): x/a.dxf",
       R"({"code":"drawings_found","count":1,"files":"x/a.dxf"})"},
      {freecad_starting_event(), "log", "Starting FreeCAD", R"({"code":"freecad_starting"})"},
      {freecad_started_event(), "log", "FreeCAD is ready", R"({"code":"freecad_started"})"},
      {agent_started_event("Claude Code 1.2", "claude-code"), "log", "Started Claude Code 1.2 (engine claude-code)",
       R"({"agent":"Claude Code 1.2","code":"agent_started","engine":"claude-code"})"},
      {effort_set_event("high"), "log", "Thinking effort: high", R"({"code":"effort_set","effort":"high"})"},
      {effort_unsupported_event("max"), "log", "The agent does not offer a thinking effort setting; requested max",
       R"({"code":"effort_unsupported","effort":"max"})"},
      {permission_event("allow_once", "Write a.py"), "log", "Permission allow_once: Write a.py",
       R"({"code":"permission","outcome":"allow_once","tool":"Write a.py"})"},
      {freecad_cleaned_event(3), "log", "Closed 3 FreeCAD document(s) left open by the agent",
       R"({"code":"freecad_cleaned","count":3})"},
      {models_ready_event({"a.step", "sub/b.step"}), "log", "2 STEP model(s) ready: a.step, sub/b.step",
       R"({"code":"models_ready","count":2,"files":"a.step, sub/b.step"})"},
      {outputs_uploaded_event(4), "log", "Uploaded 4 output file(s)", R"({"code":"outputs_uploaded","count":4})"},
      {workspace_removed_event(), "log", "Removed the job's temporary files", R"({"code":"workspace_removed"})"},
      {timed_out_event(3600), "error", "Timed out after 3600s, stopping the agent",
       R"({"code":"timed_out","seconds":3600})"},
      {output_too_large_event("big/scan.stl"), "error", "Skipped big/scan.stl: larger than 50 MiB",
       R"({"code":"output_too_large","name":"big/scan.stl"})"},
      {error_event(no_dxf_inputs_error()), "error", "No DXF drawings were found in the uploaded files.",
       R"({"code":"no_dxf_inputs"})"},
      {error_event(freecad_unavailable_error()), "error", "FreeCAD could not be started on the worker.",
       R"({"code":"freecad_unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.event.kind, c.kind);
    // The message is optional, and a missing one equals no text, so this also checks that it is
    // there.
    EXPECT_EQ(c.event.message, c.message);
    EXPECT_EQ(c.event.data, parse(c.data));
  }
}

// The name is used only if there is no title at all: a title of 7 or null still keeps it out and
// gives "ACP agent". A version that is not a string is left off, so {"name":"x","version":3} gives
// "x".
TEST(AgentDisplayName, PrefersTitleThenNameAndAddsTheVersion) {
  struct Case {
    const char* reply;
    const char* expected;
  } cases[] = {
      {R"({"agentInfo":{"title":"Claude Code","name":"claude-agent","version":"0.85.1"}})", "Claude Code 0.85.1"},
      {R"({"agentInfo":{"name":"codex-acp","version":"2.1.1"}})", "codex-acp 2.1.1"},
      {R"({"agentInfo":{"name":"gemini"}})", "gemini"},
      {R"({"agentInfo":{"title":7,"name":"ignored","version":"1"}})", "ACP agent 1"},
      {R"({"agentInfo":{"title":null,"name":"ignored"}})", "ACP agent"},
      {R"({"agentInfo":{"name":"x","version":3}})", "x"},
      {R"({})", "ACP agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(agent_display_name(parse(c.reply)), c.expected);
  }
}

}  // namespace
