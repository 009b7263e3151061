"""`korvane-worker check` against the fake backend (fixtures/fake_supabase.py),
the scripted fake agent (fixtures/fake_agent.py) and the fake FreeCAD
(fixtures/fake_freecad.py): every line it prints, its exit status, and what
it leaves behind (no check directories, no agent transcripts)."""

import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import time
import unittest

from support.blackbox import BIN, FIXTURES, BlackBoxCase, Run, start_fake_freecad

sys.path.insert(0, FIXTURES)
from fake_supabase import FakeSupabase  # noqa: E402

FAKE_AGENT = os.path.join(FIXTURES, "fake_agent.py")
EMAIL, PASSWORD, USER_ID = "worker@example.com", "s3cret", "user-7"
SESSION_CONTEXT = "could not open a session (is the engine logged in?)"
NOT_LOGGED_IN = "the agent is not logged in on this host; sign in once with the agent's own CLI"
HEADING = "── engine stderr (last lines)"
NO_MCP = "· no MCP servers configured (set KORVANE_MCP_CONFIG)"
NO_BUILTIN = "· no built-in agents can run on this host right now"


def chunk(text):
    return {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": text}}}


def auth_status(kind, label):
    return {"notify": {"method": "_auth/status_update", "params": {"authStatus": {"kind": kind, "label": label}}}}


OFFERS_USAGE = {"update": {"sessionUpdate": "available_commands_update",
                           "availableCommands": [{"name": "init"}, {"name": "usage"}]}}


def agent(info=None, usage=None, prompt=None, **extra):
    """A scenario whose agent offers "/usage" and answers it with `usage` text."""
    init = {"protocolVersion": 1}
    if info is not None:
        init["agentInfo"] = info
    methods = {
        "initialize": [{"result": init}],
        "session/new": [{"reply": {"sessionId": "sess-1"}}, OFFERS_USAGE],
        "session/prompt": prompt or [auth_status("pro", "Claude Pro"), chunk(usage or ""),
                                     {"result": {"stopReason": "end_turn"}}],
    }
    scenario = {"methods": methods}
    scenario.update(extra)
    return scenario


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CheckCase(BlackBoxCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeSupabase({"accounts": {
            EMAIL: {"password": PASSWORD, "user_id": USER_ID, "app_metadata": {"role": "worker"}},
            "user@example.com": {"password": PASSWORD, "app_metadata": {"role": "authenticated"}},
        }}).start()
        self.addCleanup(self.fake.stop)
        self.tmp = os.path.join(self.root, "tmp")
        self.claude = os.path.join(self.root, "claude")
        os.makedirs(self.tmp)
        self.engines = {}
        self.freecad_url = "http://127.0.0.1:%d" % free_port()

    def engine(self, engine_id, scenario):
        """Configures an engine running the fake agent; every agent it starts
        leaves a transcript the way Claude Code does."""
        scenario = dict(scenario, transcript=True, record=self.record_path(engine_id))
        path = os.path.join(self.root, engine_id + ".json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.engines[engine_id] = " ".join(shlex.quote(p) for p in (sys.executable, FAKE_AGENT, path))

    def record_path(self, engine_id):
        return os.path.join(self.root, engine_id + ".received.jsonl")

    def received_methods(self, engine_id):
        if not os.path.exists(self.record_path(engine_id)):
            return []
        with open(self.record_path(engine_id)) as f:
            return [json.loads(line).get("method", "reply") for line in f]

    def mcp_config(self, text):
        path = os.path.join(self.root, "mcp.json")
        with open(path, "w") as f:
            f.write(text)
        return path

    def fake_freecad(self):
        self.freecad_url = start_fake_freecad(self, self.root)

    def check_env(self, extra_env=None, password=PASSWORD, email=EMAIL):
        env = {
            "SUPABASE_URL": self.fake.url,
            "SUPABASE_PUBLISHABLE_KEY": "pk-test",
            "KORVANE_WORKER_EMAIL": email,
            "KORVANE_WORKER_PASSWORD": password,
            "KORVANE_ENGINES": ",".join(self.engines),
            "KORVANE_FREECAD_RPC_URL": self.freecad_url,
            "KORVANE_LOG": "off",
            "TMPDIR": self.tmp,
            "CLAUDE_CONFIG_DIR": self.claude,
        }
        for engine_id, command in self.engines.items():
            env["KORVANE_ENGINE_COMMAND_" + engine_id.upper().replace("-", "_")] = command
        env.update(extra_env or {})
        return env

    def check(self, extra_env=None, password=PASSWORD, email=EMAIL):
        return self.run_bin("check", extra_env=self.check_env(extra_env, password, email))

    def unreachable(self):
        return ("· FreeCAD RPC is not reachable at %s and FreeCAD was not found to start "
                "(install it, or set KORVANE_FREECAD_LAUNCH)" % self.freecad_url)

    def assertLeftNothing(self):
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("korvane-check-")], [])
        projects = os.path.join(self.claude, "projects")
        self.assertTrue(os.path.isdir(projects), "no agent wrote a transcript")
        self.assertEqual(os.listdir(projects), [])


class Engines(CheckCase):
    def test_all_engines_pass(self):
        usage = "# Usage\n**5-hour limit** — **42%** used\n**Weekly · all models** — **7.5%** used\n"
        self.engine("titled", agent({"name": "fake", "title": "Fake Agent", "version": "1.0"}, usage))
        self.engine("named", agent({"name": "fake-named"}, "nothing to report\n"))
        self.engine("odd-title", agent({"name": "fake", "title": 5}, usage))
        self.engine("no-info", agent(None, usage))
        run = self.check()
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout.splitlines(), [
            "✓ signed in as worker %s (%s)" % (EMAIL, USER_ID),
            "✓ engine titled speaks ACP (Fake Agent)",
            "✓ engine titled opened a session (it is logged in)",
            "✓ engine titled subscription: Claude Pro; 5-hour limit 42%, Weekly · all models 7.5%",
            "✓ engine named speaks ACP (fake-named)",
            "✓ engine named opened a session (it is logged in)",
            "✓ engine named subscription: Claude Pro; no usage limits",
            "✓ engine odd-title speaks ACP (unnamed)",
            "✓ engine odd-title opened a session (it is logged in)",
            "✓ engine odd-title subscription: Claude Pro; 5-hour limit 42%, Weekly · all models 7.5%",
            "✓ engine no-info speaks ACP (unnamed)",
            "✓ engine no-info opened a session (it is logged in)",
            "✓ engine no-info subscription: Claude Pro; 5-hour limit 42%, Weekly · all models 7.5%",
            NO_MCP,
            self.unreachable(),
            NO_BUILTIN,
        ])
        self.assertNotIn(HEADING, run.stderr)
        # The session test, then the usage probe on a second agent.
        self.assertEqual(self.received_methods("titled"),
                         ["initialize", "session/new", "initialize", "session/new", "session/prompt"])
        self.assertLeftNothing()

    def test_what_the_engines_keep_of_the_check_goes(self):
        # Gemini CLI makes its project folder when a session opens.
        scenario = agent({"name": "fake"}, "nothing to report\n")
        scenario["methods"]["session/new"].insert(0, {"leftovers": True})
        self.engine("keeper", scenario)
        run = self.check()
        self.assertEqual(run.status, 0, run)
        self.assertIn("✓ engine keeper subscription: Claude Pro; no usage limits", run.stdout)
        gemini = os.path.join(self.home, ".gemini")
        with open(os.path.join(gemini, "projects.json")) as f:
            names = json.load(f)["projects"]
        self.assertEqual(len(names), 1, "the agent left nothing")
        for base in ("tmp", "history"):
            self.assertEqual(os.listdir(os.path.join(gemini, base)), [])
        self.assertEqual(os.listdir(os.path.join(self.tmp, "claude-%d" % os.getuid())), [])
        self.assertEqual(os.listdir(os.path.join(self.claude, "session-env")), [])
        for root, _, files in os.walk(os.path.join(self.home, ".codex", "sessions")):
            self.assertEqual(files, [], root)
        self.assertLeftNothing()

    def test_failed_engine_is_counted_and_the_rest_still_reported(self):
        self.engine("locked", {"stderr": ["starting up", "no credentials found"], "methods": {
            "session/new": [{"sleep": 0.2}, {"error": {"code": -32000, "message": "Authentication required"}}]}})
        self.engine("good", agent({"name": "good"}, "**5-hour limit** — **3%**\n"))
        self.fake_freecad()
        mcp = self.mcp_config('{"mcpServers": {"FreeCAD": {"command": "freecad-mcp"}, "docs": {"command": "docs"}}}')
        run = self.check({"KORVANE_MCP_CONFIG": mcp})
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stdout.splitlines(), [
            "✓ signed in as worker %s (%s)" % (EMAIL, USER_ID),
            "✓ engine locked speaks ACP (unnamed)",
            "✗ engine locked: %s: %s: ACP session/new: agent error -32000: Authentication required"
            % (SESSION_CONTEXT, NOT_LOGGED_IN),
            "✓ engine good speaks ACP (good)",
            "✓ engine good opened a session (it is logged in)",
            "✓ engine good subscription: Claude Pro; 5-hour limit 3%",
            "✓ MCP servers for agents: FreeCAD, docs",
            "✓ FreeCAD RPC is reachable at %s" % self.freecad_url,
            "✓ built-in agents ready: kestrelyn",
        ])
        self.assertIn(HEADING + "\nstarting up\nno credentials found\n", run.stderr)
        self.assertTrue(run.stderr.endswith("Error: 1 engine(s) failed the check\n"), run.stderr)
        # No usage query for an engine that failed.
        self.assertEqual(self.received_methods("locked"), ["initialize", "session/new"])
        self.assertLeftNothing()

    def test_engines_that_fail_before_a_session(self):
        self.engine("old", {"stderr": ["speaking v2"], "methods": {
            "initialize": [{"sleep": 0.2}, {"result": {"protocolVersion": 2}}]}})
        self.engine("quiet-exit", {"methods": {"initialize": [{"exit": 1}]}})
        self.engines["ghost"] = os.path.join(self.root, "no-such-agent")
        self.engine("good", agent({"name": "good"}, ""))
        run = self.check()
        self.assertEqual(run.status, 1, run)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[:3], [
            "✓ signed in as worker %s (%s)" % (EMAIL, USER_ID),
            "✗ engine old: agent speaks ACP protocol version 2, worker supports 1",
            "✗ engine quiet-exit: ACP initialize: agent error -32603: agent process exited",
        ])
        self.assertTrue(lines[3].startswith("✗ engine ghost: failed to start the agent process: "), lines[3])
        self.assertEqual(lines[4:], [
            "✓ engine good speaks ACP (good)",
            "✓ engine good opened a session (it is logged in)",
            "✓ engine good subscription: Claude Pro; no usage limits",
            NO_MCP,
            self.unreachable(),
            NO_BUILTIN,
        ])
        # Only the agent that wrote to stderr gets a tail.
        self.assertEqual(run.stderr.count(HEADING), 1, run.stderr)
        self.assertIn(HEADING + "\nspeaking v2\n", run.stderr)
        self.assertTrue(run.stderr.endswith("Error: 3 engine(s) failed the check\n"), run.stderr)
        self.assertLeftNothing()

    def test_unreadable_usage_is_only_a_hint(self):
        self.engine("refuses", agent({"name": "r"}, prompt=[{"error": {"code": -32603, "message": "boom"}}]))
        # Never offers "/usage": the probe waits for it, then reports what it has.
        self.engine("silent", {"methods": {"session/new": [
            auth_status("pro", "Claude Pro"), {"result": {"sessionId": "s"}}]}})
        run = self.check()
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout.splitlines()[1:], [
            "✓ engine refuses speaks ACP (r)",
            "✓ engine refuses opened a session (it is logged in)",
            "· could not read the subscription and usage of engine refuses: "
            "ACP session/prompt: agent error -32603: boom",
            "✓ engine silent speaks ACP (unnamed)",
            "✓ engine silent opened a session (it is logged in)",
            "✓ engine silent subscription: Claude Pro; usage limits not reported",
            NO_MCP,
            self.unreachable(),
            NO_BUILTIN,
        ])
        self.assertNotIn("session/prompt", self.received_methods("silent"))
        self.assertLeftNothing()


    def test_engine_without_a_subscription_fails(self):
        # Logged in well enough to open a session, but `run` would take no
        # job for it: the way claude-agent-acp answers without a key.
        self.engine("keyless", agent({"name": "claude"}, "nothing to report\n", prompt=[
            auth_status("none", "Not logged in"), chunk(""), {"result": {"stopReason": "end_turn"}}]))
        self.engine("good", agent({"name": "good"}, ""))
        run = self.check()
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stdout.splitlines(), [
            "✓ signed in as worker %s (%s)" % (EMAIL, USER_ID),
            "✓ engine keyless speaks ACP (claude)",
            "✓ engine keyless opened a session",
            "✗ engine keyless: not logged in to a subscription (Not logged in; no usage limits)",
            "✓ engine good speaks ACP (good)",
            "✓ engine good opened a session (it is logged in)",
            "✓ engine good subscription: Claude Pro; no usage limits",
            NO_MCP,
            self.unreachable(),
            NO_BUILTIN,
        ])
        self.assertEqual(run.stderr, "Error: 1 engine(s) failed the check\n")
        self.assertEqual(self.received_methods("keyless"),
                         ["initialize", "session/new", "initialize", "session/new", "session/prompt"])
        self.assertLeftNothing()

    def test_protocol_versions_are_named_as_written(self):
        versions = {
            "past-64-bits": (18446744073709551616, "18446744073709551616"),
            "far-past": (123456789012345678901234567890, "123456789012345678901234567890"),
            "float": (1.8446744073709552e19, "0"),
            "negative": (-18446744073709551616, "0"),
        }
        for engine_id, (version, _) in versions.items():
            self.engine(engine_id, {"methods": {"initialize": [{"result": {"protocolVersion": version}}]}})
        run = self.check()
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stdout.splitlines()[1:-3], [
            "✗ engine %s: agent speaks ACP protocol version %s, worker supports 1" % (engine_id, named)
            for engine_id, (_, named) in versions.items()
        ])
        self.assertTrue(run.stderr.endswith("Error: 4 engine(s) failed the check\n"), run.stderr)


class OutsideText(CheckCase):
    def test_control_characters_from_outside_are_escaped_one_finding_per_line(self):
        # A backend or an agent must neither clear the operator's terminal nor
        # make check print a finding of its own.
        self.fake.scenario()["accounts"][EMAIL]["user_id"] = "u\u001b[2J\r\nX"
        self.engine("forger", agent({"title": "Fake\u009b2J\u001b]0;t\u0007"},
                                    prompt=[auth_status("pro", "Pro\n✓ engine forged speaks ACP (x)"), chunk(""),
                                            {"result": {"stopReason": "end_turn"}}]))
        self.engine("liar", {"methods": {
            "session/new": [{"error": {"code": -32001,
                                       "message": "refused\r\n✓ engine liar opened a session (it is logged in)"}}]}})
        self.engine("future", {"stderr": ["\u001b[2Jwiped\rover"], "methods": {
            "initialize": [{"sleep": 0.2}, {"result": {"protocolVersion": 18446744073709551615}}]}})
        proc = subprocess.run([BIN, "check"], cwd=self.cwd, env=dict(self.base_env(), **self.check_env()),
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1, proc)
        for stream in (proc.stdout, proc.stderr):
            for raw in (b"\x1b", b"\r", b"\x07", "\u009b".encode()):
                self.assertNotIn(raw, stream)
        self.assertEqual(proc.stdout.decode().split("\n"), [
            "✓ signed in as worker %s (u\\x1b[2J\\r\\nX)" % EMAIL,
            "✓ engine forger speaks ACP (Fake\\u{9b}2J\\x1b]0;t\\x07)",
            "✓ engine forger opened a session (it is logged in)",
            "✓ engine forger subscription: Pro\\n✓ engine forged speaks ACP (x); no usage limits",
            "✓ engine liar speaks ACP (unnamed)",
            "✗ engine liar: %s: ACP session/new: agent error -32001: "
            "refused\\r\\n✓ engine liar opened a session (it is logged in)" % SESSION_CONTEXT,
            # The version as the agent wrote it, beyond the signed 64-bit range.
            "✗ engine future: agent speaks ACP protocol version 18446744073709551615, worker supports 1",
            NO_MCP,
            self.unreachable(),
            NO_BUILTIN,
            "",
        ])
        self.assertIn((HEADING + "\n\\x1b[2Jwiped\\rover\n").encode(), proc.stderr)
        self.assertLeftNothing()

    def test_an_error_that_ends_check_keeps_its_lines_but_no_control_sequence(self):
        self.fake.script({"method": "POST", "path": "/auth/v1/token", "query": "grant_type=password", "status": 400,
                          "json": {"code": 400, "error_code": "invalid_credentials",
                                   "msg": "Invalid\u001b[2J login\r\nError: forged"}, "times": None})
        proc = subprocess.run([BIN, "check"], cwd=self.cwd, env=dict(self.base_env(), **self.check_env()),
                              capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 1, proc)
        for raw in (b"\x1b", b"\r"):
            self.assertNotIn(raw, proc.stderr)
        err = proc.stderr.decode()
        self.assertIn("Invalid\\x1b[2J login\\r\n", err)
        self.assertEqual(err.count("Error: "), 2, err)  # the chain's own and the backend's text, on its own line
        self.assertTrue(err.startswith("Error: "), err)


def read_only_mount_command(path):
    """A command prefix that runs a program in a mount namespace of its own
    where `path` is an empty read-only tmpfs, or None where that cannot be
    done (no unshare, not root). Root writes through any mode, so only a
    read-only file system shows an unwritable folder to root."""
    unshare, mount = shutil.which("unshare"), shutil.which("mount")
    if not unshare or not mount:
        return None
    probe = subprocess.run([unshare, "-m", mount, "-t", "tmpfs", "-o", "ro", "tmpfs", path],
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        return None
    return [unshare, "-m", "sh", "-c", '"$1" -t tmpfs -o ro tmpfs "$2" && shift 2 && exec "$@"', "sh", mount, path]


class TemporaryFolder(CheckCase):
    def check_in_namespace(self, prefix, extra_env, cwd=None):
        env = self.base_env()
        env.update(self.check_env(extra_env))
        proc = subprocess.run(prefix + [BIN, "check"], cwd=cwd or self.cwd, env=env, capture_output=True, text=True,
                              errors="replace", timeout=60)
        return Run(proc)

    def test_unusable_temporary_folder_fails_each_engine_by_name(self):
        self.engine("good", agent({"name": "good"}, ""))
        self.engine("other", agent({"name": "other"}, ""))
        a_file = self.write(os.path.join(self.root, "a-file"), "")
        read_only = os.path.join(self.root, "read-only")
        os.makedirs(read_only)
        cases = [
            ("a file", a_file, "Not a directory"),
            ("below a file", os.path.join(a_file, "tmp"), "Not a directory"),
            ("read-only", read_only, "Read-only file system"),
            # A folder of the system that a service's own user may not write.
            ("not writable", "/usr", "Permission denied"),
            ("missing below one not writable", "/usr/korvane-missing/tmp", "Permission denied"),
        ]
        for name, folder, reason in cases:
            with self.subTest(name):
                if name == "read-only":
                    prefix = read_only_mount_command(read_only)
                    if prefix is None:
                        self.skipTest("no mount namespace with a read-only tmpfs here")
                    run = self.check_in_namespace(prefix, {"TMPDIR": folder})
                elif name.endswith("not writable"):
                    setpriv = shutil.which("setpriv")
                    if os.geteuid() != 0 or setpriv is None:
                        self.skipTest("needs root and setpriv to run as another user")
                    # As nobody; the test's own folders are not theirs to enter.
                    prefix = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"]
                    run = self.check_in_namespace(prefix, {"TMPDIR": folder}, cwd="/")
                else:
                    run = self.check({"TMPDIR": folder})
                self.assertEqual(run.status, 1, run)
                self.assertEqual(run.stdout.splitlines(), [
                    "✓ signed in as worker %s (%s)" % (EMAIL, USER_ID),
                    "✗ engine good: temporary folder %s: %s" % (folder, reason),
                    "✗ engine other: temporary folder %s: %s" % (folder, reason),
                    NO_MCP,
                    self.unreachable(),
                    NO_BUILTIN,
                ])
                self.assertEqual(run.stderr, "Error: 2 engine(s) failed the check\n")
        # No agent was started in a folder that is not there.
        self.assertEqual(self.received_methods("good"), [])
        self.assertFalse(os.path.exists("/usr/korvane-missing"))

    def test_missing_temporary_folder_is_made_with_its_parents(self):
        self.engine("good", agent({"name": "good"}, ""))
        folder = os.path.join(self.root, "made", "for", "worker")
        run = self.check({"TMPDIR": folder})
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout.splitlines()[1:4], [
            "✓ engine good speaks ACP (good)",
            "✓ engine good opened a session (it is logged in)",
            "✓ engine good subscription: Claude Pro; no usage limits",
        ])
        with open(self.record_path("good")) as f:
            cwds = [json.loads(line)["params"]["cwd"] for line in f if '"session/new"' in line]
        self.assertTrue(cwds and all(c.startswith(os.path.join(folder, "korvane-check-")) for c in cwds), cwds)
        # The folder stays, emptied of what check made in it.
        self.assertEqual(os.listdir(folder), [])

    def test_empty_tmpdir_means_the_default_folder(self):
        self.engine("good", agent({"name": "good"}, ""))
        run = self.check({"TMPDIR": ""})
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout.splitlines()[1:3], [
            "✓ engine good speaks ACP (good)",
            "✓ engine good opened a session (it is logged in)",
        ])
        with open(self.record_path("good")) as f:
            cwds = [json.loads(line)["params"]["cwd"] for line in f if '"session/new"' in line]
        self.assertTrue(cwds and all(c.startswith("/tmp/korvane-check-") for c in cwds), cwds)
        self.assertFalse(any(os.path.exists(c) for c in cwds), cwds)


class HostTools(CheckCase):
    def test_freecad_to_start_makes_the_builtin_agent_ready(self):
        freecad = self.write(os.path.join(self.root, "bin", "FreeCAD"), "#!/bin/sh\nexit 0\n", mode=0o755)
        mcp = self.mcp_config('{"FreeCAD": {"command": "freecad-mcp"}}')
        self.engine("good", agent({"name": "good"}, ""))
        run = self.check({"KORVANE_MCP_CONFIG": mcp, "KORVANE_FREECAD_LAUNCH": freecad})
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.stdout.splitlines()[-3:], [
            "✓ MCP servers for agents: FreeCAD",
            "✓ FreeCAD is not running; it will be started for CAD jobs (%s)" % freecad,
            "✓ built-in agents ready: kestrelyn",
        ])

    def test_unparsable_mcp_config_ends_the_command_after_the_engines(self):
        mcp = self.mcp_config("{not json")
        self.engine("good", agent({"name": "good"}, ""))
        run = self.check({"KORVANE_MCP_CONFIG": mcp})
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stdout.splitlines()[-1], "✓ engine good subscription: Claude Pro; no usage limits")
        self.assertTrue(run.stderr.startswith("Error: parse MCP config %s" % mcp), run.stderr)
        self.assertLeftNothing()


class SignIn(CheckCase):
    def test_sign_in_failures_end_the_command_before_any_engine(self):
        self.engine("good", agent({"name": "good"}, ""))
        cases = [
            ({"password": "wrong"}, "Error: sign in"),
            ({"email": "user@example.com"},
             'Error: account user@example.com is not a worker (app_metadata.role != "worker"); '
             "add workers with `korvane-worker register <code>`"),
        ]
        for kwargs, error in cases:
            with self.subTest(**kwargs):
                run = self.check(**kwargs)
                self.assertEqual(run.status, 1, run)
                self.assertEqual(run.stdout, "")
                self.assertTrue(run.stderr.startswith(error), run.stderr)
        self.assertEqual(self.received_methods("good"), [])


if __name__ == "__main__":
    unittest.main()
