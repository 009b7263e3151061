"""The command line of the real binary: help, version and usage errors with
their streams and exit statuses."""

import os
import subprocess
import unittest

from support.blackbox import BIN, BlackBoxCase

CONNECTION = {
    "SUPABASE_URL": "http://127.0.0.1:9",
    "SUPABASE_PUBLISHABLE_KEY": "pk",
    "KORVANE_WORKER_EMAIL": "w@example.com",
    "KORVANE_WORKER_PASSWORD": "pw",
}
FOR_MORE = "For more information, try '--help'.\n"


class HelpAndVersion(BlackBoxCase):
    def test_without_arguments_help_goes_to_stderr(self):
        bare = self.run_bin()
        self.assertEqual(bare.status, 2)
        self.assertEqual(bare.stdout, "")
        asked = self.run_bin("--help")
        self.assertEqual(asked.status, 0)
        self.assertEqual(asked.stderr, "")
        self.assertEqual(bare.stderr, asked.stdout)
        self.assertTrue(asked.stdout.startswith("TALM Korvane (珂岚) headless job worker\n"), asked.stdout)
        self.assertIn("Usage: korvane-worker <COMMAND>", asked.stdout)

    def test_help_requests_print_to_stdout_with_status_0(self):
        cases = [
            (["-h"], "TALM Korvane"),
            (["help"], "TALM Korvane"),
            (["run", "-h"], "[possible values: allow, reject]"),
            (["run", "--help"], "          - allow: Approve tool calls (the worker host is the sandbox)\n"),
            (["help", "run"], "          - reject: Reject every tool call that asks for permission\n"),
            # The only way to hand an agent a variable outside the filter.
            (["run", "--help"], "name more in KORVANE_AGENT_ENV, comma-separated"),
            (["check", "--help"], "Verify credentials and that every configured engine speaks ACP, then exit"),
            (["exec", "-h"], "Usage: korvane-worker exec [OPTIONS] <INSTRUCTIONS>"),
            (["help", "register"], "Usage: korvane-worker register [OPTIONS] <CODE>"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = self.run_bin(*args)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.stderr, "")
                self.assertIn(expected, r.stdout)
        self.assertEqual(self.run_bin("help", "run").stdout, self.run_bin("run", "--help").stdout)
        self.assertNotIn("Possible values:", self.run_bin("run", "-h").stdout)

    def test_version_only_on_the_command(self):
        for flag in ("-V", "--version"):
            r = self.run_bin(flag)
            self.assertEqual((r.status, r.stdout, r.stderr), (0, "korvane-worker 0.3.0\n", ""))
        r = self.run_bin("run", "--version", extra_env=CONNECTION)
        self.assertEqual(r.status, 2)
        self.assertIn("error: unexpected argument '--version' found", r.stderr)

    def test_hidden_variables_show_no_value(self):
        secrets = {
            "KORVANE_WORKER_PASSWORD": "s3cret-pw",
            "SUPABASE_PUBLISHABLE_KEY": "s3cret-pk",
            "FREECAD_MCP_TOKEN": "s3cret-tok",
            "SUPABASE_URL": "https://db.example",
            "KORVANE_WORKER_EMAIL": "w@example.com",
        }
        for args in (["run", "--help"], ["check", "-h"], ["register", "--help"]):
            with self.subTest(args=args):
                r = self.run_bin(*args, extra_env=secrets)
                self.assertEqual(r.status, 0)
                self.assertNotIn("s3cret", r.stdout)
                self.assertIn("[env: SUPABASE_PUBLISHABLE_KEY]", r.stdout)
                self.assertIn("[env: SUPABASE_URL=https://db.example]", r.stdout)
        run = self.run_bin("run", "--help", extra_env=secrets).stdout
        for shown in ("[env: KORVANE_WORKER_PASSWORD]", "[env: FREECAD_MCP_TOKEN]",
                      "[env: KORVANE_WORKER_EMAIL=w@example.com]", "[env: KORVANE_WORKER_NAME=]"):
            self.assertIn(shown, run)
        named = self.run_bin("run", "--help", extra_env={"KORVANE_WORKER_NAME": "bench-7"}).stdout
        self.assertIn("[env: KORVANE_WORKER_NAME=bench-7]", named)

    def test_usage_lines_name_the_program_as_started(self):
        link = os.path.join(self.root, "kw")
        os.symlink(BIN, link)
        r = self.run_bin("exec")
        self.assertIn("Usage: korvane-worker exec [OPTIONS] <INSTRUCTIONS>", r.stderr)
        proc = subprocess.run([link, "exec"], cwd=self.cwd, env=self.base_env(), capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("Usage: kw exec [OPTIONS] <INSTRUCTIONS>", proc.stderr)


class SettingsFiles(BlackBoxCase):
    def test_values_from_settings_files_count_as_environment_values(self):
        self.write(os.path.join(self.home, ".korvane-worker", "worker.env"),
                   "KORVANE_WORKER_NAME=from-worker-env\n"
                   "KORVANE_ENGINES=from-worker-env\n"
                   "KORVANE_HEARTBEAT_INTERVAL_SECS=soon\n")
        self.write(os.path.join(self.cwd, ".env"), "KORVANE_ENGINES=from-dotenv\nKORVANE_POLL_INTERVAL_SECS=7\n")
        r = self.run_bin("run", "--help", extra_env={"KORVANE_POLL_INTERVAL_SECS": "11"})
        self.assertEqual(r.status, 0, r)
        self.assertIn("[env: KORVANE_WORKER_NAME=from-worker-env]", r.stdout)
        self.assertIn("[env: KORVANE_ENGINES=from-dotenv]", r.stdout)
        self.assertIn("[env: KORVANE_POLL_INTERVAL_SECS=11]", r.stdout)
        bad = self.run_bin("run", extra_env=CONNECTION)
        self.assertEqual(bad.status, 2, bad)
        self.assertIn("error: invalid value 'soon' for '--heartbeat-interval-secs <HEARTBEAT_INTERVAL_SECS>'",
                      bad.stderr)


class UsageErrors(BlackBoxCase):
    def test_usage_errors_go_to_stderr_with_status_2(self):
        cases = [
            (["--name", "n", "run"], {}, "error: unexpected argument '--name' found\n"),
            (["--engine", "codex", "run"], {}, "error: unexpected argument '--engine' found\n"),
            (["rnu"], {}, "tip: a similar subcommand exists: 'run'"),
            (["run", "--enigne", "codex"], CONNECTION, "tip: a similar argument exists: '--engine'"),
            (["run"], {}, "error: the following required arguments were not provided:\n"),
            (["run", "--once", "--once"], CONNECTION, "error: the argument '--once' cannot be used multiple times\n"),
            (["run", "--email", "a", "--email", "b"], CONNECTION,
             "error: the argument '--email <EMAIL>' cannot be used multiple times\n"),
            (["run", "--keep-workspaces=true"], CONNECTION,
             "error: unexpected value 'true' for '--keep-workspaces' found; no more were expected\n"),
            (["run"], dict(CONNECTION, KORVANE_KEEP_WORKSPACES="yes"),
             "error: invalid value 'yes' for '--keep-workspaces'\n  [possible values: true, false]\n"),
            (["run"], dict(CONNECTION, KORVANE_JOB_TIMEOUT_SECS=""), "for '--job-timeout-secs <JOB_TIMEOUT_SECS>'"),
            (["run", "--job-timeout-secs", "18446744073709551616"], CONNECTION, "number too large"),
            (["run"], dict(CONNECTION, KORVANE_WORK_DIR=""),
             "error: a value is required for '--work-dir <WORK_DIR>' but none was supplied\n"),
            (["check"], dict(CONNECTION, KORVANE_MCP_CONFIG=""),
             "error: a value is required for '--mcp-config <MCP_CONFIG>' but none was supplied\n"),
            (["run", "--permission-policy", "deny"], CONNECTION,
             "error: invalid value 'deny' for '--permission-policy <PERMISSION_POLICY>'\n"
             "  [possible values: allow, reject]\n"),
            (["exec", "make", "a", "cube"], {}, "error: unexpected argument 'a' found\n"),
            (["exec", "--email", "e", "go"], {}, "error: unexpected argument '--email' found\n"),
            (["register"], {}, "error: the following required arguments were not provided:\n  <CODE>\n"),
            (["exec"], {}, "error: the following required arguments were not provided:\n  <INSTRUCTIONS>\n"),
            (["exec", "--mcp-config", "m.json", "go"], {}, "error: unexpected argument '--mcp-config' found\n"),
            (["run", "--permission-policy", "Reject"], CONNECTION,
             "error: invalid value 'Reject' for '--permission-policy <PERMISSION_POLICY>'\n"
             "  [possible values: allow, reject]\n"),
            (["run"], dict(CONNECTION, KORVANE_KEEP_WORKSPACES="1"),
             "error: invalid value '1' for '--keep-workspaces'\n  [possible values: true, false]\n"),
            (["run", "--job-timeout-secs=-1"], CONNECTION, "error: invalid value '-1' for '--job-timeout-secs"),
            (["run", "--job-timeout-secs", "1.5"], CONNECTION, "error: invalid value '1.5' for '--job-timeout-secs"),
            (["run", "--engine-status-interval-secs", "ten"], CONNECTION,
             "error: invalid value 'ten' for '--engine-status-interval-secs"),
            (["run", "--work-dir="], CONNECTION,
             "error: a value is required for '--work-dir <WORK_DIR>' but none was supplied\n"),
            (["exec", "--dir=", "go"], {}, "error: a value is required for '--dir <DIR>' but none was supplied\n"),
            (["register", "--config=", "C"], {},
             "error: a value is required for '--config <CONFIG>' but none was supplied\n"),
        ]
        # Each connection option is required, from the command line or its variable.
        for var, option in (("SUPABASE_URL", "--supabase-url <SUPABASE_URL>"),
                            ("SUPABASE_PUBLISHABLE_KEY", "--publishable-key <PUBLISHABLE_KEY>"),
                            ("KORVANE_WORKER_EMAIL", "--email <EMAIL>"),
                            ("KORVANE_WORKER_PASSWORD", "--password <PASSWORD>")):
            cases.append((["run"], {**CONNECTION, var: None},
                          f"error: the following required arguments were not provided:\n  {option}\n\nUsage:"))
        for args, env, expected in cases:
            with self.subTest(args=args, env=env):
                r = self.run_bin(*args, extra_env=env)
                self.assertEqual(r.status, 2, r)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("error: "), r.stderr)
                self.assertIn(expected, r.stderr)
                self.assertIn("\nUsage: korvane-worker", r.stderr)
                self.assertTrue(r.stderr.endswith("\n\n" + FOR_MORE), r.stderr)


class AcceptedValues(BlackBoxCase):
    def test_accepted_values_reach_the_flow(self):
        # A value the command line accepts hands over to the subcommand's
        # flow, which fails here (no backend listens, the engine program does
        # not exist) with status 1 instead of the usage status 2. Variables
        # named after options that have none are ignored, whatever they hold.
        base = dict(CONNECTION,
                    KORVANE_WORK_DIR=os.path.join(self.root, "jobs"),
                    KORVANE_ENGINE_COMMAND_CLAUDE_CODE=os.path.join(self.root, "no-such-agent"))
        cases = [
            (["run", "--once", "--job-timeout-secs", "0", "--engine-status-interval-secs", "0"], {}),
            (["run", "--once", "--job-timeout-secs", "18446744073709551615"], {}),
            (["run", "--once"], {"KORVANE_KEEP_WORKSPACES": "true"}),
            (["run", "--once"], {"KORVANE_KEEP_WORKSPACES": "false"}),
            (["run", "--once", "--keep-workspaces"], {"KORVANE_KEEP_WORKSPACES": "yes"}),
            (["run", "--once"], {"KORVANE_WORKER_NAME": "", "KORVANE_ONCE": "maybe"}),
            (["run", "--once", "--freecad-rpc-url", "not a url", "--builtin-agents="], {}),
            (["check"], {"KORVANE_BUILTIN_AGENTS": "", "KORVANE_PERMISSION_POLICY": "reject"}),
            (["exec", "make a cube"], {"KORVANE_MCP_CONFIG": "", "KORVANE_DIR": ""}),
            (["exec", "--engine", "claude-code", "--permission-policy", "reject", "go"], {}),
            (["register", "ABCDE-FGHJK", "--config", os.path.join(self.root, "w.env")],
             {"KORVANE_CONFIG": "", "KORVANE_FORCE": "maybe"}),
        ]
        for args, env in cases:
            with self.subTest(args=args, env=env):
                r = self.run_bin(*args, extra_env={**base, **env})
                self.assertEqual(r.status, 1, r)
                self.assertRegex(r.stderr, r"(?m)^Error: ")
                self.assertNotIn("Usage:", r.stderr)


if __name__ == "__main__":
    unittest.main()
