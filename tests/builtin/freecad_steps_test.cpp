/*
 * Tests the steps that get FreeCAD ready before a job and close the documents left open after it,
 * along with the helpers that pick the names and build the Python code for the closing. A scripted
 * FakeFreecad records the RPC calls it gets, a FakeBackend stores the job events and a LogCapture
 * holds the log lines, so a test can check the result, the events and the log of one call apart
 * from each other. The document list taken before a job is the baseline that the cleanup later
 * subtracts. A failed start comes back as an error, while a failed cleanup ends as a log line.
 */
#include "builtin/freecad_steps.hpp"

#include <gtest/gtest.h>

#include "../archive/archive_fixtures.hpp"
#include "../freecad/fake_freecad.hpp"
#include "../supabase/fake_backend.hpp"
#include "../support/backend_session.hpp"
#include "../support/log_capture.hpp"
#include "events/coded_error.hpp"
#include "platform/env.hpp"
#include "supabase/client.hpp"

using namespace korvane;
using namespace korvane::testing;
namespace fs = std::filesystem;

namespace {

// Captures log lines for one test; the job's events go to a fake backend,
// which keeps every batch written.
class FreecadSteps : public ::testing::Test {
 protected:
  // Builds everything afresh, so a test may call it again in its body to start over with an empty
  // log and no recorded batches, as ExecuteCodeReplies does between its cases.
  void SetUp() override {
    capture_.clear();
    backend = std::make_unique<FakeBackend>(Json::parse(R"({
      "accounts": {"w@example.test": {"password": "pw", "user_id": "u1", "app_metadata": {"role": "worker"}}},
      "tables": {"job_events": []}
    })"));
    // Signs in with the account from the JSON above, so the address here must match the key there.
    events.emplace(new_event_translator(true, {}), connect_ok(*backend, "w@example.test"), "job-1");
  }

  LogCapture capture_;
  std::vector<std::string> logs() { return capture_.lines(); }

  // Where nothing answers, for as long as the test runs.
  ReservedPort nobody;

  using Batches = std::vector<std::vector<std::string>>;
  // The messages of the events written so far, batch by batch.
  Batches batches() const {
    // A recorded body is a JSON array kept as text, hence the second parse. The outer index is the
    // write an event went out with, which lets a test tell two separate writes from one write of
    // two events.
    Batches out;
    for (const auto& request : backend->requests_to("/rest/v1/job_events")) {
      out.emplace_back();
      for (const auto& row : Json::parse(request["body"].get<std::string>())) out.back().push_back(row["message"]);
    }
    return out;
  }
  // The payload of the first event of a batch.
  Json payload(size_t batch) const {
    Json rows = backend->requests_to("/rest/v1/job_events");
    // at() throws when the batch was not written, so a missing event stops the test instead of
    // comparing as null.
    return Json::parse(rows.at(batch)["body"].get<std::string>()).at(0)["payload"];
  }

  std::vector<std::string> methods(const FakeFreecad& fake) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) {
      const std::string body = r["body"];
      // 12 is the length of the opening tag, so the slice starts at the first letter of the method
      // name.
      auto a = body.find("<methodName>") + 12;
      out.push_back(body.substr(a, body.find("</methodName>") - a));
    }
    return out;
  }

  // Declared before events, so when the fixture goes away the event log is destroyed while its
  // backend still exists.
  std::unique_ptr<FakeBackend> backend;
  std::optional<JobEventLog> events;
};

// Without a launch target the client has nothing to start, so an unanswered ping leads straight to
// failure.
FreecadClient client_at(const std::string& url, std::optional<FreecadLaunch> launch = std::nullopt) {
  FreecadClient c = freecad_rpc_client(url, std::nullopt);
  c.launch = std::move(launch);
  // FreeCAD starts with the test process's environment as the worker's.
  c.launch_environment = platform::env_snapshot();
  c.timeout = std::chrono::seconds(5);
  return c;
}


// Writes an XML-RPC reply by hand, with success in the wire form of a boolean, "0" or "1". The
// message is inserted as it is, so the caller must pass text already escaped for XML.
std::string execute_reply(const std::string& success, const std::string& message) {
  return "<?xml version=\"1.0\"?>\n<methodResponse>\n  <params>\n    <param>\n      <value><struct>\n"
         "        <member>\n          <name>success</name>\n          <value><boolean>" + success +
         "</boolean></value>\n        </member>\n        <member>\n          <name>message</name>\n"
         "          <value><string>" + message + "</string></value>\n        </member>\n"
         "      </struct></value>\n    </param>\n  </params>\n</methodResponse>\n";
}

}  // namespace

TEST(DropKnownNames, KeepsOrderAndRepeats) {
  using V = std::vector<std::string>;
  // The match is on the whole name: "Unnamed" is dropped, but "Unnamed001", which merely starts
  // with it, stays.
  EXPECT_EQ(drop_known_names({"Unnamed", "Bracket", "Unnamed001"}, {"Unnamed"}), (V{"Bracket", "Unnamed001"}));
  EXPECT_EQ(drop_known_names({"A", "B", "A"}, {"B"}), (V{"A", "A"}));
  // A known name that is no longer open, here "B", has no effect on the result.
  EXPECT_EQ(drop_known_names({"A"}, {"A", "B"}), V{});
  // Case matters, so "a" is not covered by a known "A".
  EXPECT_EQ(drop_known_names({"a"}, {"A"}), V{"a"});
}

TEST(FreecadCleanupCode, NamesAsACompactJsonList) {
  // The generated code asks for the open documents again before closing a name, so one that has
  // gone in the meantime is skipped.
  EXPECT_EQ(freecad_cleanup_code({"A", "B"}),
            "import FreeCAD\nfor _n in [\"A\",\"B\"]:\n    if _n in FreeCAD.listDocuments():\n"
            "        FreeCAD.closeDocument(_n)\n");
  // The JSON escapes for quote, backslash and newline mean the same in a Python string, so a name
  // cannot end its literal early. Characters outside ASCII stay as they are.
  const std::string code = freecad_cleanup_code({"say \"hi\"", "back\\slash", "零件\n"});
  EXPECT_NE(code.find("for _n in [\"say \\\"hi\\\"\",\"back\\\\slash\",\"零件\\n\"]:\n"), std::string::npos) << code;
  // This list separates names with a comma and a space, unlike the compact list in the generated
  // code. It is the form seen in the log line of ExecuteCodeReplies.
  EXPECT_EQ(quoted_name_list({"Body", "Sk\"e\\tch"}), "[\"Body\", \"Sk\\\"e\\\\tch\"]");
}

TEST_F(FreecadSteps, AnsweringFreecadGivesTheBaselineWithoutEvents) {
  FakeFreecad fake(Json{{"documents", {"Unnamed"}}});
  auto got = block_on(prepare_freecad_for_job(client_at(fake.url()), *events));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (DocumentBaseline{{"Unnamed"}}));
  // Nothing was left collected either.
  block_on(events->flush());
  EXPECT_TRUE(batches().empty());
  // The list is asked for after the ping has been answered, and no start is tried.
  EXPECT_EQ(methods(fake), (std::vector<std::string>{"ping", "list_documents"}));
  EXPECT_TRUE(logs().empty());
}

TEST_F(FreecadSteps, FailedDocumentListMeansNoBaseline) {
  // The ping still gets its normal answer here; just the list call breaks.
  FakeFreecad fake(Json{{"raw", {{"list_documents", {{"status", 500}, {"body", "broken"}}}}}});
  auto got = block_on(prepare_freecad_for_job(client_at(fake.url()), *events));
  ASSERT_TRUE(got);
  // An absent baseline differs from an empty one: with an empty baseline the cleanup would take
  // each open document for a leftover.
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(logs().empty());
}

TEST_F(FreecadSteps, NoAnswerAndNoLaunchTargetFailsCoded) {
  auto got = block_on(prepare_freecad_for_job(client_at(nobody.url()), *events));
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().find<CodedError>());
  EXPECT_EQ(got.error().find<CodedError>()->code, "freecad_unavailable");
  EXPECT_EQ(job_failure_text(got.error()), "FreeCAD could not be started on the worker.");
  // "Starting FreeCAD" was written before the step went on.
  EXPECT_EQ(batches(), (Batches{{"Starting FreeCAD"}}));
  // The payload code stands beside the message, so a reader of the event need not go by its
  // English text.
  EXPECT_EQ(payload(0), (Json{{"code", "freecad_starting"}}));
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN korvane_worker::runner: FreeCAD unavailable: FreeCAD is not running"),
            std::string::npos)
      << lines[0];
}

TEST_F(FreecadSteps, StartedFreecadIsPolledUntilItAnswers) {
  TempDir dir;
  ReservedPort reserved;
  const int port = reserved.port();
  // Stands in for FreeCAD: its add-on's RPC server comes up after a moment
  // and goes away by itself, since the start is detached.
  const fs::path program = dir.path / "freecad";
  // The Python program sits inside single quotes for the shell, so it must itself use double
  // quotes throughout. The 0.3 second sleep leaves the port unanswered at first, which forces the
  // step to start the program and then wait for it.
  write_file(program, "#!/bin/sh\nexec python3 -c '\nimport threading, time\n"
                      "from xmlrpc.server import SimpleXMLRPCServer\ntime.sleep(0.3)\n"
                      "s = SimpleXMLRPCServer((\"127.0.0.1\", " + std::to_string(port) + "), logRequests=False)\n"
                      "s.register_function(lambda: True, \"ping\")\n"
                      "s.register_function(lambda: [\"Unnamed\"], \"list_documents\")\n"
                      "threading.Timer(15, s.shutdown).start()\ns.serve_forever()\n'\n");
  fs::permissions(program, fs::perms::owner_all);
  auto client = client_at("http://127.0.0.1:" + std::to_string(port), FreecadLaunch{FreecadLaunch::Kind::Executable, program});

  auto got = block_on(prepare_freecad_for_job(client, *events));
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(*got, (DocumentBaseline{{"Unnamed"}}));
  // Two batches, not one with two messages: the first event was written before the wait began.
  EXPECT_EQ(batches(), (Batches{{"Starting FreeCAD"}, {"FreeCAD is ready"}}));
  EXPECT_EQ(payload(1), (Json{{"code", "freecad_started"}}));
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO korvane_worker::freecad: starting FreeCAD (" + program.native() + ")"),
            std::string::npos)
      << lines[0];
}

TEST_F(FreecadSteps, EnsureRunningFailures) {
  TempDir dir;
  const fs::path silent = dir.path / "silent";
  write_file(silent, "#!/bin/sh\nexit 0\n");
  fs::permissions(silent, fs::perms::owner_all);
  const fs::path missing = dir.path / "no-such-freecad";

  // The program starts and exits at once without serving anything, so the wait runs out. The one
  // second limit is the "1s" of the message.
  auto never = block_on(ensure_freecad_running(
      client_at(nobody.url(), FreecadLaunch{FreecadLaunch::Kind::Executable, silent}), std::chrono::seconds(1),
      std::chrono::milliseconds(50)));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().one_line(),
            "FreeCAD did not bring up its MCP RPC server within 1s; check that the MCP addon is installed with "
            "\"auto start\" enabled");

  // A program that cannot be started gives a different error from one that stays silent, and the
  // system's reason is kept among the causes.
  auto unstartable = block_on(ensure_freecad_running(
      client_at(nobody.url(), FreecadLaunch{FreecadLaunch::Kind::Executable, missing}), std::chrono::seconds(1),
      std::chrono::milliseconds(50)));
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().message(), "could not start FreeCAD (" + missing.native() + ")");
  EXPECT_FALSE(unstartable.error().causes().empty());
}

TEST_F(FreecadSteps, LeftoverDocumentsAreClosed) {
  FakeFreecad fake(Json{{"documents", {"Unnamed", "Bracket", "Unnamed001"}}});
  block_on(close_freecad_leftovers(client_at(fake.url()), {"Unnamed"}, *events));
  auto requests = fake.requests();
  // Must hold before requests[1] is read below, since it proves that there are two requests.
  ASSERT_EQ(methods(fake), (std::vector<std::string>{"list_documents", "execute_code"}));
  const std::string body = requests[1]["body"];
  // "Unnamed" was in the baseline, so two of the three open documents are left to close, and the
  // event's count is 2.
  EXPECT_NE(body.find("for _n in [\"Bracket\",\"Unnamed001\"]:"), std::string::npos)
      << body;
  EXPECT_EQ(batches(), (Batches{{"Closed 2 FreeCAD document(s) left open by the agent"}}));
  EXPECT_EQ(payload(0), (Json{{"code", "freecad_cleaned"}, {"count", 2}}));
  EXPECT_TRUE(logs().empty());
}

TEST_F(FreecadSteps, NothingNewToClose) {
  FakeFreecad fake(Json{{"documents", {"A"}}});
  block_on(close_freecad_leftovers(client_at(fake.url()), {"A", "B"}, *events));
  // With nothing left after the subtraction, no code is sent and no event is written.
  EXPECT_EQ(methods(fake), std::vector<std::string>{"list_documents"});
  EXPECT_TRUE(batches().empty());
}

TEST_F(FreecadSteps, ExecuteCodeReplies) {
  struct Case {
    std::string success;
    bool closed;
  } cases[] = {{"0", false}, {"1", true}};
  for (const auto& c : cases) {
    // A fresh backend first: started after the fake FreeCAD, it would keep
    // that fake's standard input open and so the fake running.
    SetUp();
    // The baseline passed below is empty, so "Body" counts as left over and execute_code is called
    // in both cases. The escaped ampersand in the reply must appear decoded in the log.
    FakeFreecad fake(Json{{"documents", {"Body"}},
                          {"raw", {{"execute_code", {{"body", execute_reply(c.success, "no such &amp; doc")}}}}}});
    block_on(close_freecad_leftovers(client_at(fake.url()), {}, *events));
    // The event reports a finished closing, so a refused one writes a warning and no event.
    EXPECT_EQ(batches().size(), c.closed ? 1u : 0u) << c.success;
    auto lines = logs();
    if (c.closed) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("WARN korvane_worker::runner: could not close FreeCAD documents [\"Body\"]: "
                              "FreeCAD could not close documents: no such & doc"),
                std::string::npos)
          << lines[0];
    }
  }
  // A reply without any success member counts as closed.
  FakeFreecad plain(Json{{"documents", {"Body"}}});
  EXPECT_TRUE(block_on(freecad_close_documents(client_at(plain.url()), {"Body"})));
}

TEST_F(FreecadSteps, CleanupListFailureIsOnlyLogged) {
  // The call gives nothing back to check, so the log line is the visible trace of the failure.
  block_on(close_freecad_leftovers(client_at(nobody.url()), {}, *events));
  EXPECT_TRUE(batches().empty());
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN korvane_worker::runner: cannot list FreeCAD documents for cleanup: "), std::string::npos)
      << lines[0];
}
