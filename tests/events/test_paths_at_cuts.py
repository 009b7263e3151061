"""Texts that the worker shows its owner only in part, with host paths near
the place where they are cut, through `korvane-worker run --once` and the
scripted fake agent: a failed turn's reason (2,000 characters), a result's
long output (its start and its end, 4,000 characters), a long title and a
long input (4,000 characters) and a streamed reply (a row per 8,000
characters). The owner sees each as cut from the text with its paths
already hidden: no piece of a path that a cut went through, and the room
that hidden paths free filled with what follows, as the owner would read
the whole text.

The work root and HOME have folder names of their own, so that any piece
of four characters or more of the host's folders is told apart from the
texts around it."""

import json
import os
import unittest

from worker.test_run import RunCase, chunk

JOB_ID = "job-1"
TURN_FAILED = "the agent's turn failed: "
FAILURE_LIMIT = 2000
TOOL_TEXT_LIMIT = 4000
STREAM_LIMIT = 8000
ELLIPSIS = "\u2026"
CUT_MARK = "\n[\u2026]\n"
TURN_ENDED = "Did not finish: the agent ended its turn."
# The shortest piece of a host folder taken for a leak.
PIECE = 4

SYSTEM_ERROR = {"update": {"sessionUpdate": "session_info_update",
                           "_meta": {"codex": {"threadStatus": {"type": "systemError"}}}}}
END_TURN = {"result": {"stopReason": "end_turn"}}

# Fillers, none of which holds a piece of the host's folders.
REASON_WORDS = "The provider refused the request for the bracket model. "
TITLE_WORDS = "Apply the patch to the bracket model and rebuild it. "
REPLY_WORDS = ("I rebuilt the bracket with a thicker flange, moved the holes inward\n"
               "and checked the fillets again; the part now clears the frame. ")


def cut(text, limit):
    return text if len(text) <= limit else text[:limit] + ELLIPSIS


def filler(words, n, start=0):
    """n characters of the words said over and over, from the start-th on."""
    if n <= 0:
        return ""
    times = (start + n) // len(words) + 1
    return (words * times)[start:start + n]


def compose(words, placed, total):
    """A text of `total` characters: the filler with each (offset, piece) of
    `placed` at its offset."""
    out = ""
    for at, piece in sorted(placed, key=lambda p: p[0]):
        assert at >= len(out), (at, len(out))
        out += filler(words, at - len(out), len(out)) + piece
    assert total >= len(out), (total, len(out))
    return out + filler(words, total - len(out), len(out))


def first_difference(shown, expected):
    at = next((i for i, (a, b) in enumerate(zip(shown, expected)) if a != b), min(len(shown), len(expected)))
    return "they differ at %d: shown %r, expected %r" % (at, shown[max(0, at - 40):at + 60],
                                                          expected[max(0, at - 40):at + 60])


def last_difference(shown, expected):
    """Where two texts part, seen from their ends."""
    back = next((i for i, (a, b) in enumerate(zip(reversed(shown), reversed(expected))) if a != b),
                min(len(shown), len(expected)))
    return "they differ %d from the end: shown %r, expected %r" % (
        back, shown[max(0, len(shown) - back - 60):len(shown) - back + 40],
        expected[max(0, len(expected) - back - 60):len(expected) - back + 40])


def call(call_id, **fields):
    return {"update": dict(sessionUpdate="tool_call", toolCallId=call_id, **fields)}


def call_update(call_id, **fields):
    return {"update": dict(sessionUpdate="tool_call_update", toolCallId=call_id, **fields)}


def printed(call_id, piece):
    """A piece of what a command printed, as Codex reports it."""
    return call_update(call_id, _meta={"terminal_output_delta": {"data": piece, "terminal_id": call_id}})


def pieces(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)]


class PathsAtCuts(RunCase):
    def setUp(self):
        super().setUp()
        self.work = os.path.join(self.root, "QuixoticJobsFolder")
        self.home = os.path.join(self.root, "ZephyrHomeFolder")
        os.makedirs(self.home)
        self.workspace = os.path.join(self.work, JOB_ID)
        canonical = os.path.join(os.path.realpath(self.root), "QuixoticJobsFolder", JOB_ID)
        # The workspace in each form the worker hides, longest first, each
        # also without its leading "/".
        forms = list(dict.fromkeys([self.workspace, canonical]))
        forms += [f[1:] for f in forms]
        self.roots = sorted(dict.fromkeys(forms), key=len, reverse=True)
        self.host_folders = list(dict.fromkeys([self.workspace, canonical, self.home]))
        # A file in the workspace and one in HOME, as the agent names them.
        self.ws_file = self.workspace + "/outputs/part.step"
        self.home_file = self.home + "/.cache/x"

    def hide(self, text):
        """The text as its owner reads it."""
        for root in self.roots:
            text = text.replace(root + "/", "").replace(root, ".")
        return text.replace(self.home, "~")

    def leaks(self, shown, hidden):
        """The pieces (PIECE characters or more) of the host's folders that
        `shown` holds and `hidden`, the whole text as its owner reads it,
        has no cause to hold; the longest of each."""
        found = set()
        for folder in self.host_folders:
            for i in range(len(folder) - PIECE + 1):
                piece = folder[i:i + PIECE]
                if piece in hidden or piece not in shown:
                    continue
                begin, end = i, i + PIECE
                while begin > 0 and folder[begin - 1:end] in shown:
                    begin -= 1
                while end < len(folder) and folder[begin:end + 1] in shown:
                    end += 1
                found.add(folder[begin:end])
        return sorted((p for p in found if not any(p != q and p in q for q in found)), key=len, reverse=True)

    def check_leaks(self, problems, shown, hidden):
        leaked = self.leaks(shown, hidden)
        if leaked:
            problems.append("it shows pieces of host folders: %s" % ", ".join(repr(p) for p in leaked))

    def assert_text(self, shown, expected, hidden):
        """shown == expected, a failure saying what leaked and where they part."""
        if shown == expected:
            return
        problems = []
        self.check_leaks(problems, shown, hidden)
        problems.append("%d characters where %d were expected; %s" % (len(shown), len(expected),
                                                                      first_difference(shown, expected)))
        self.fail("\n".join(problems))

    def run_job(self, steps):
        """The job's rows and its finish_job arguments."""
        self.fake.scenario()["tables"]["job_events"] = []
        before = len(self.calls("finish_job"))
        self.agent(steps)
        self.queue_job()
        run = self.run_once(timeout=90)
        self.assertEqual(run.status, 0, run)
        (finish,) = [args for _, args in self.calls("finish_job")[before:]]
        return self.events(), finish

    def placements(self, at):
        """Where the paths lie against a cut at `at` characters: each case's
        name, the (offset, path) placed in the text, and the text's length."""
        ws, home = self.workspace, self.home
        ws_file, home_file = self.ws_file, self.home_file
        return [
            ("the cut through the workspace", [(at - len(ws) // 2, ws_file)], at + 300),
            ("the cut between the workspace and its slash", [(at - len(ws), ws_file)], at + 300),
            ("a workspace path that ends at the cut", [(at - len(ws_file), ws_file)], at + 300),
            ("a workspace path that starts at the cut", [(at, ws_file)], at + 300),
            ("the cut through HOME", [(at - len(home) // 2, home_file)], at + 300),
            ("paths well before the cut",
             [(at * 3 // 20, ws_file), (at * 9 // 20, home_file), (at * 15 // 20, ws_file[1:])], at + 300),
            ("within the limit once hidden", [(at // 2, ws_file)], at + 20),
        ]

    def test_a_failed_turns_reason_is_cut_as_its_owner_reads_it(self):
        at = FAILURE_LIMIT
        cases = self.placements(at) + [
            ("a long reason, the cut through HOME", [(at - len(self.home) // 3, self.home_file)], 9000)]
        for name, placed, total in cases:
            with self.subTest(name):
                reason = compose(REASON_WORDS, placed, total)
                self.assertGreater(len(reason), FAILURE_LIMIT)
                hidden = self.hide(reason).strip()
                # The reason comes in pieces, as an engine streams it.
                _, finish = self.run_job([SYSTEM_ERROR] + [chunk(p) for p in pieces(reason, 500)] + [END_TURN])
                self.assertEqual(finish["p_status"], "failed")
                self.assert_text(finish["p_error"], TURN_FAILED + cut(hidden, FAILURE_LIMIT), hidden)

    def build_log(self, start_shift, end_shift, lines=40):
        """A long build's output: a short line naming the workspace, a long
        compile line that the start's cut goes through, compile lines of
        varied lengths full of include flags into the workspace and HOME, a
        long link line that the end's cut goes through, and the error. The
        shifts move the flags against the cuts."""
        flags = "-I%s/include -I%s/sdk/include " % (self.workspace, self.home)
        out = ["make: Entering directory '%s/build'\n" % self.workspace,
               "g++ -c -O2 -DPAD=%s %ssrc/main.cpp -o build/main.o\n" % ("p" * start_shift, flags * 14)]
        for i in range(lines):
            out.append("g++ -c -O2 %ssrc/part_%d.cpp -o build/part_%d.o\n" % (flags * (i * 7 % 9), i, i))
        out.append("g++ -o build/app %s-Wl,--pad=%s build/main.o\n" % (flags * 25, "q" * end_shift))
        out.append("ld: error: undefined reference to 'frame_count' in %s/src/main.cpp\n" % self.workspace)
        return "".join(out)

    def within_hidden(self, length):
        """A build's output over the limit that has `length` characters once
        hidden."""
        flags = "-I%s/include -I%s/sdk/include " % (self.workspace, self.home)
        base = "".join("g++ -c -O2 %ssrc/part_%d.cpp -o build/part_%d.o\n" % (flags * 4, i, i) for i in range(8))
        room = length - len(self.hide(base)) - len("note: \n")
        self.assertGreater(room, 0)
        text = base + "note: " + "n" * room + "\n"
        self.assertEqual(len(self.hide(text)), length)
        self.assertGreater(len(text), TOOL_TEXT_LIMIT)
        return text

    def test_a_long_output_is_cut_as_its_owner_reads_it(self):
        # Each: a name, the output, how the call shows it ("content",
        # "printed" or "printed, left open" at the turn's end).
        cases = [("shifted %d/%d" % (s * 15, s * 15 + 7), self.build_log(s * 15, s * 15 + 7), "content")
                 for s in range(8)]
        cases += [
            ("its middle dropped", self.build_log(20, 50, lines=400), "content"),
            ("printed in pieces", self.build_log(45, 90), "printed"),
            ("printed in pieces, its middle dropped", self.build_log(45, 90, lines=400), "printed"),
            ("printed, the call left open", self.build_log(30, 60), "printed, left open"),
            ("within the limit once hidden", self.build_log(0, 0, lines=0), "content"),
            ("exactly the limit once hidden", self.within_hidden(TOOL_TEXT_LIMIT), "content"),
            ("exactly the limit once hidden, printed", self.within_hidden(TOOL_TEXT_LIMIT), "printed"),
            ("one over the limit once hidden", self.within_hidden(TOOL_TEXT_LIMIT + 1), "content"),
        ]
        steps = []
        for i, (_, output, how) in enumerate(cases):
            cid = "c%d" % i
            steps.append(call(cid, title="Run make", kind="execute", status="in_progress", rawInput={"command": "make"}))
            if how == "content":
                steps.append(call_update(cid, status="completed", content=[
                    {"type": "content", "content": {"type": "text", "text": output}}]))
            else:
                # Pieces that split the paths, as a pipe's reads do.
                steps += [printed(cid, p) for p in pieces(output, 97)]
                if how == "printed":
                    steps.append(call_update(cid, status="failed", rawOutput={"exit_code": 2}))
        rows, _ = self.run_job(steps + [END_TURN])
        results = {}
        for row in rows:
            if row["kind"] == "tool_result":
                results.setdefault(row["payload"]["tool_call_id"], []).append(row["payload"].get("output"))
        for i, (name, output, how) in enumerate(cases):
            with self.subTest(name):
                hidden = self.hide(output)
                self.assertGreater(len(output), TOOL_TEXT_LIMIT)
                (shown,) = results.get("c%d" % i, [None])
                self.assertIsNotNone(shown, rows)
                limit = TOOL_TEXT_LIMIT
                if how == "printed, left open":
                    # The reason comes first, and the output has the room left.
                    self.assertTrue(shown.startswith(TURN_ENDED + "\n"), shown[:200])
                    shown = shown[len(TURN_ENDED) + 1:]
                    limit -= len(TURN_ENDED) + 1
                if len(hidden) <= limit:
                    self.assert_text(shown, hidden, hidden)
                else:
                    self.check_cut_output(shown, hidden, limit)

    def check_cut_output(self, shown, hidden, limit):
        """An output over the limit, shown by a start and an end of the
        hidden whole; a cut moved to a line's end keeps at least half of
        each part."""
        problems = []
        self.check_leaks(problems, shown, hidden)
        if len(shown) > limit:
            problems.append("%d characters, more than %d" % (len(shown), limit))
        if len(shown) < limit // 2:
            problems.append("%d characters, fewer than %d: the room of the hidden paths is left empty" %
                            (len(shown), limit // 2))
        if shown.count(CUT_MARK) != 1:
            problems.append("the cut mark %d times" % shown.count(CUT_MARK))
        else:
            start, end = shown.split(CUT_MARK)
            if not hidden.startswith(start):
                problems.append("its start is no start of the hidden output; " + first_difference(start, hidden))
            if not hidden.endswith(end):
                problems.append("its end is no end of the hidden output; " + last_difference(end, hidden))
        if problems:
            self.fail("\n".join(problems))

    def test_a_long_title_and_input_are_cut_as_their_owner_reads_them(self):
        ws, home = self.workspace, self.home
        ws_file, home_file = self.ws_file, self.home_file
        at = TOOL_TEXT_LIMIT
        texts = self.placements(at)
        texts = [(name, compose(TITLE_WORDS, placed, total)) for name, placed, total in texts]
        # Objects as inputs: compact text over the limit with the paths,
        # within it or still over it once hidden.
        head = '{"command":"'
        objects = [
            ("an object within the limit once hidden",
             {"command": compose(TITLE_WORDS, [(1000, ws_file), (2000, home_file)], at)}),
            ("an object over the limit, the cut through the workspace",
             {"command": compose(TITLE_WORDS, [(at - len(head) - len(ws) // 2, ws_file)], at + 300)}),
        ]
        steps = []
        for i, (_, text) in enumerate(texts):
            steps += [call("t%d" % i, title=text, kind="execute", status="in_progress", rawInput=text),
                      call_update("t%d" % i, status="completed", rawOutput="done")]
        for i, (_, value) in enumerate(objects):
            steps += [call("o%d" % i, title="Run the command", kind="execute", status="in_progress", rawInput=value),
                      call_update("o%d" % i, status="completed", rawOutput="done")]
        rows, _ = self.run_job(steps + [END_TURN])
        of_call = {}
        for row in rows:
            if row["kind"] in ("tool_call", "tool_result"):
                of_call.setdefault((row["kind"], row["payload"]["tool_call_id"]), []).append(row)
        for i, (name, text) in enumerate(texts):
            hidden = self.hide(text)
            self.assertGreater(len(text), TOOL_TEXT_LIMIT)
            (call_row,) = of_call[("tool_call", "t%d" % i)]
            (result_row,) = of_call[("tool_result", "t%d" % i)]
            with self.subTest(name, shown="the call's title"):
                self.assert_text(call_row["message"], hidden, hidden)
            with self.subTest(name, shown="the result's title"):
                self.assert_text(result_row["message"], cut(hidden, TOOL_TEXT_LIMIT), hidden)
            with self.subTest(name, shown="the input"):
                self.assert_text(call_row["payload"]["input"], cut(hidden, TOOL_TEXT_LIMIT), hidden)
        for i, (name, value) in enumerate(objects):
            with self.subTest(name):
                compact = json.dumps(value, separators=(",", ":"))
                hidden = self.hide(compact)
                self.assertGreater(len(compact), TOOL_TEXT_LIMIT)
                (call_row,) = of_call[("tool_call", "o%d" % i)]
                shown = call_row["payload"]["input"]
                if len(hidden) <= TOOL_TEXT_LIMIT:
                    self.assertEqual(shown, {"command": self.hide(value["command"])},
                                     "; ".join(self.leaks(json.dumps(shown), hidden)) or None)
                else:
                    self.assertIsInstance(shown, str)
                    self.assert_text(shown, cut(hidden, TOOL_TEXT_LIMIT), hidden)

    def test_a_streamed_reply_is_parted_as_its_owner_reads_it(self):
        ws, home = self.workspace, self.home
        # Each: a path, and where in it the reply's chunks part at the point
        # where a row is full.
        cases = [
            ("after the workspace's first slash", self.ws_file, 1),
            ("through the workspace", self.ws_file, len(ws) // 2),
            ("between the workspace and its slash", self.ws_file, len(ws)),
            ("through HOME", self.home_file, len(home) // 2),
            ("through the workspace without its leading slash", self.ws_file[1:], len(ws) // 2),
        ]
        for name, path, split in cases:
            with self.subTest(name):
                reply = compose(REPLY_WORDS, [(STREAM_LIMIT - split, path)], STREAM_LIMIT + 3000)
                hidden = self.hide(reply).strip()
                rows, finish = self.run_job([chunk(p) for p in pieces(reply, 1000)] + [END_TURN])
                self.assertEqual(finish["p_result_summary"], hidden)
                shown = [r["message"] for r in rows if r["kind"] == "agent_message"]
                self.assertGreater(len(shown), 1, "the reply fills more than one row")
                problems = []
                for n, row in enumerate(shown):
                    leaked = self.leaks(row, hidden)
                    if leaked:
                        problems.append("row %d shows pieces of host folders: %s" %
                                        (n, ", ".join(repr(p) for p in leaked)))
                # The rows, each trimmed, are the hidden reply in order.
                rest = hidden
                for n, row in enumerate(shown):
                    rest = rest.lstrip()
                    if not rest.startswith(row):
                        problems.append("row %d parts from the hidden reply; %s" % (n, first_difference(row, rest)))
                        break
                    rest = rest[len(row):]
                else:
                    if rest.strip():
                        problems.append("the rows end before the reply does: %r" % rest[:120])
                if problems:
                    self.fail("\n".join(problems))


if __name__ == "__main__":
    unittest.main()
