"""What the job's owner reads of an agent's calls, replies and permissions,
with the fake agent through `korvane-worker run --once` (the job_events rows)
and `exec` (the printed events): one row and one result per call, however
often the agent sends it; a call's row before the permission it asked for;
a line break between messages in a reply row; and the failure of a turn the
agent stopped after a refusal, also where no option to refuse was offered."""

import unittest

from main.test_exec import ExecCase
from worker.test_run import RunCase, chunk


def call(**fields):
    return {"update": dict(sessionUpdate="tool_call", toolCallId="c1", **fields)}


def call_update(**fields):
    return {"update": dict(sessionUpdate="tool_call_update", toolCallId="c1", **fields)}


def message(text, message_id=None):
    update = {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}
    if message_id is not None:
        update["messageId"] = message_id
    return {"update": update}


RUN_MAKE = dict(title="Run make", kind="execute", rawInput={"command": "make"})
# Each: the agent's steps, then the (kind, message, status) of the rows of
# its call, in order.
CALL_CASES = [
    ("sent again after its result",
     [call(status="in_progress", **RUN_MAKE), call_update(status="completed", rawOutput="built"),
      call(status="completed", **RUN_MAKE), call(status="in_progress", **RUN_MAKE)],
     [("tool_call", "Run make", "in_progress"), ("tool_result", "Run make", "completed")]),
    ("sent again while it runs",
     [call(status="in_progress", **RUN_MAKE), call(status="in_progress", title="Run make all"),
      call_update(status="completed", rawOutput="built")],
     [("tool_call", "Run make", "in_progress"), ("tool_result", "Run make all", "completed")]),
    ("sent already completed",
     [call(status="completed", rawOutput="built", **RUN_MAKE)],
     [("tool_call", "Run make", "completed"), ("tool_result", "Run make", "completed")]),
]


PERMISSION = {"sessionId": "sess-1", "toolCall": {"toolCallId": "c1", "title": "Run make"},
              "options": [{"optionId": "yes", "kind": "allow_once"}, {"optionId": "no", "kind": "reject_once"}]}
# The agent asks before it sends the call.
ASKED_FIRST = [{"request": {"method": "session/request_permission", "params": PERMISSION}},
               call(status="pending", **RUN_MAKE), call_update(status="completed", rawOutput="built")]
ASKED_FIRST_ROWS = [("tool_call", "Run make"), ("log", "Permission allow_once: Run make"), ("tool_result", "Run make")]


# A permission for a call the agent never sends, and what follows it: each
# case's steps, then the (kind, message) of the rows, in order.
ASK_ALONE = {"request": {"method": "session/request_permission",
                         "params": dict(PERMISSION, toolCall={"toolCallId": "c9", "title": "Run make"})}}
PLACEHOLDER = call(status="pending", title="Terminal", kind="execute")
DETAILS = call_update(title="Run make", rawInput={"command": "make"})
HELD_PERMISSION_CASES = [
    ("text around it", [message("after one"), ASK_ALONE, message("after two")],
     [("agent_message", "after one"), ("log", "Permission allow_once: Run make"), ("agent_message", "after two")]),
    ("a plan after it", [message("after one"), ASK_ALONE, {"update": {"sessionUpdate": "plan", "entries": []}}],
     [("agent_message", "after one"), ("log", "Permission allow_once: Run make"), ("plan", "")]),
    ("a thought after it",
     [message("after one"), ASK_ALONE,
      {"update": {"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "hmm"}}}],
     [("agent_message", "after one"), ("log", "Permission allow_once: Run make"), ("agent_thought", "hmm")]),
    ("the end of the turn after it", [message("after one"), ASK_ALONE],
     [("agent_message", "after one"), ("log", "Permission allow_once: Run make")]),
    ("its call as a placeholder, then its details",
     [{"request": {"method": "session/request_permission", "params": PERMISSION}}, PLACEHOLDER, DETAILS,
      call_update(status="completed", rawOutput="built")],
     [("tool_call", "Run make"), ("log", "Permission allow_once: Run make"), ("tool_result", "Run make")]),
]


# Messages the agent names, and a notice of its own without a name between.
MESSAGES = [message("Hello ", "m1"), message("world.", "m1"), message("Warning without id."), message("Second.", "m2")]
MESSAGES_ROW = "Hello world.\nWarning without id.\nSecond."


class OwnerRows(RunCase):
    def rows(self):
        return [(e["kind"], e.get("message"), e.get("payload") or {}) for e in self.events()]

    def run_job(self, steps, extra_env=None):
        self.fake.scenario()["tables"]["job_events"] = []
        before = len(self.calls("finish_job"))
        self.agent(steps)
        self.queue_job()
        run = self.run_once(extra_env=extra_env, timeout=90)
        self.assertEqual(run.status, 0, run)
        return self.rows(), [a for _, a in self.calls("finish_job")[before:]]

    def test_one_row_and_one_result_per_call(self):
        for name, steps, expected in CALL_CASES:
            with self.subTest(name):
                rows, finish = self.run_job(steps + [{"result": {"stopReason": "end_turn"}}])
                of_call = [(k, m, p.get("status")) for k, m, p in rows if p.get("tool_call_id") == "c1"]
                self.assertEqual(of_call, expected, rows)
                self.assertEqual([a["p_status"] for a in finish], ["succeeded"])
    def test_a_permission_asked_before_its_call_comes_after_the_calls_row(self):
        rows, _ = self.run_job(ASKED_FIRST + [{"result": {"stopReason": "end_turn"}}])
        self.assertEqual([(k, m) for k, m, _ in rows if k in ("tool_call", "tool_result", "log") and
                          m != "Removed the job's temporary files" and not m.startswith("Started")],
                         ASKED_FIRST_ROWS, rows)


    def test_a_permission_held_for_its_call_keeps_its_place(self):
        for name, steps, expected in HELD_PERMISSION_CASES:
            with self.subTest(name):
                rows, finish = self.run_job(steps + [{"result": {"stopReason": "end_turn"}}])
                shown = [(k, m) for k, m, p in rows if k in ("agent_message", "agent_thought", "plan", "tool_call",
                                                             "tool_result") or p.get("code") == "permission"]
                self.assertEqual(shown, expected, rows)
                calls = [p for k, _, p in rows if k == "tool_call"]
                for payload in calls:
                    self.assertEqual(payload.get("input"), {"command": "make"}, rows)
                self.assertEqual([a["p_status"] for a in finish], ["succeeded"])

    def test_a_reply_row_puts_a_line_between_messages_as_the_summary_does(self):
        rows, finish = self.run_job(MESSAGES + [{"result": {"stopReason": "end_turn"}}])
        self.assertEqual([m for k, m, _ in rows if k == "agent_message"], [MESSAGES_ROW], rows)
        self.assertEqual([a["p_result_summary"] for a in finish], [MESSAGES_ROW])


    def test_a_turn_stopped_after_a_refusal_says_so_whatever_was_offered(self):
        allow_only = [{"optionId": "yes", "kind": "allow_once"}]
        both = PERMISSION["options"]
        cases = [
            ("reject, a reject option offered", "reject", both, "agent stopped after a permission was refused"),
            ("reject, none offered", "reject", allow_only, "agent stopped after a permission was refused"),
            ("allow, no allow option offered", "allow", [{"optionId": "no", "kind": "reject_once"}],
             "agent stopped early: cancelled"),
        ]
        for name, policy, options, error in cases:
            with self.subTest(name):
                params = dict(PERMISSION, options=options)
                _, finish = self.run_job([call(status="pending", **RUN_MAKE),
                                          {"request": {"method": "session/request_permission", "params": params}},
                                          {"result": {"stopReason": "cancelled"}}],
                                         extra_env={"KORVANE_PERMISSION_POLICY": policy})
                self.assertEqual([(a["p_status"], a["p_error"]) for a in finish], [("failed", error)])


class ExecRows(ExecCase):
    def test_a_reply_puts_a_line_between_messages(self):
        run = self.exec({"methods": {"session/prompt": MESSAGES + [{"result": {"stopReason": "end_turn"}}]}})
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout, "\n[agent_message] %s\n\n── stop reason: end_turn\n" % MESSAGES_ROW)

    def test_a_permission_asked_before_its_call_is_printed_after_it(self):
        run = self.exec({"methods": {"session/prompt": ASKED_FIRST + [{"result": {"stopReason": "end_turn"}}]}})
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout, "".join("\n[%s] %s\n" % row for row in ASKED_FIRST_ROWS) +
                         "\n── stop reason: end_turn\n")

    def test_one_event_and_one_result_per_call(self):
        for name, steps, expected in CALL_CASES:
            with self.subTest(name):
                run = self.exec({"methods": {"session/prompt": steps + [{"result": {"stopReason": "end_turn"}}]}})
                self.assertEqual(run.status, 0, run)
                printed = "".join("\n[%s] %s\n" % (kind, title) for kind, title, _ in expected)
                self.assertEqual(run.stdout, printed + "\n── stop reason: end_turn\n")


if __name__ == "__main__":
    unittest.main()
