"""Start-up of the real binary: settings files, former names, logging set-up
and the exit status of the top-level task."""

import os
import re
import socket
import subprocess
import unittest

from support.blackbox import BIN, BlackBoxCase

WARN_RE = re.compile(
    r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN korvane_worker: "
    r"using settings by their former names: (.*) \(rename PELMO_ to KORVANE_\)$"
)


_reserved = []


def closed_port():
    # Kept bound, never listening, until the tests end: a released port could
    # be taken by another test's server and answer where silence is expected.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _reserved.append(s)
    return s.getsockname()[1]


class StartupCase(BlackBoxCase):
    def lay_out(self, files):
        """Creates files under the test root ("home/..." is HOME, "work/..." the
        current directory); a path ending in "/" becomes a directory."""
        for rel, text in files.items():
            path = os.path.join(self.root, rel)
            if rel.endswith("/"):
                os.makedirs(path, exist_ok=True)
            else:
                self.write(path, text)

    def former_names(self, run):
        """The names listed by the former-names warning, or None without one."""
        found = [m.group(1) for m in map(WARN_RE.match, run.stdout.splitlines()) if m]
        self.assertLessEqual(len(found), 1, run)
        return found[0].split(", ") if found else None

    def start(self, *args, files=None, env=None, cwd="work", home=True):
        self.lay_out(files or {})
        return self.run_bin(*args, extra_env=env, cwd=os.path.join(self.root, cwd), home=home)

    def version(self, **kwargs):
        """Starts the binary with --version: start-up runs in full, then the
        process ends with status 0 whatever the settings files held."""
        run = self.start("--version", **kwargs)
        self.assertEqual(run.status, 0, run)
        self.assertIn("korvane-worker 0.3.0", run.stdout, run)
        self.assertEqual(run.stderr, "", run)
        return run


class SettingsFiles(StartupCase):
    def test_which_files_are_loaded(self):
        cases = [
            ("current directory", {"work/.env": "PELMO_A=1\n"}, {}, "work", ["PELMO_A"]),
            ("only the nearest .env", {"work/.env": "PELMO_A=1\n", ".env": "PELMO_B=1\n"}, {}, "work", ["PELMO_A"]),
            ("a directory named .env is passed over", {"work/.env/": "", ".env": "PELMO_B=1\n"}, {}, "work", ["PELMO_B"]),
            ("found from a subdirectory", {"work/.env": "PELMO_A=1\n", "work/a/b/": ""}, {}, "work/a/b", ["PELMO_A"]),
            ("worker.env", {"home/.korvane-worker/worker.env": "PELMO_W=1\n"}, {}, "work", ["PELMO_W"]),
            ("only the former settings directory", {"home/.pelmo-worker/worker.env": "PELMO_W=1\n"}, {}, "work", ["PELMO_W"]),
            (
                "the current settings directory wins",
                {"home/.korvane-worker/worker.env": "PELMO_K=1\n", "home/.pelmo-worker/worker.env": "PELMO_P=1\n"},
                {}, "work", ["PELMO_K"],
            ),
            (
                "an empty current settings directory still wins",
                {"home/.korvane-worker/": "", "home/.pelmo-worker/worker.env": "PELMO_P=1\n"},
                {}, "work", None,
            ),
            ("worker.env that cannot be read", {"home/.korvane-worker/worker.env/": "", "work/.env": "PELMO_A=1\n"}, {}, "work", ["PELMO_A"]),
            ("a bad line ends the file", {"work/.env": "PELMO_A=1\nnot a setting\nPELMO_B=1\n"}, {}, "work", ["PELMO_A"]),
            ("mark, comments and export", {"work/.env": "\ufeff# settings\n\nexport PELMO_A='1' # note\n"}, {}, "work", ["PELMO_A"]),
        ]
        for what, files, env, cwd, want in cases:
            with self.subTest(what):
                self.setUp()
                run = self.version(files=files, env=env, cwd=cwd)
                self.assertEqual(self.former_names(run), want, run)

    def test_without_home_no_worker_env_is_read(self):
        run = self.version(
            files={"home/.korvane-worker/worker.env": "PELMO_W=1\n", "work/.env": "PELMO_A=1\n"},
            home=False,
        )
        self.assertEqual(self.former_names(run), ["PELMO_A"], run)

    def test_the_settings_directory_is_not_created(self):
        run = self.version()
        self.assertEqual(os.listdir(self.home), [], run)

    def test_process_environment_then_dotenv_then_worker_env(self):
        # The filter decides whether the warning shows, which makes its value
        # visible: "error" hides the WARN record, "info" lets it through.
        cases = [
            ("process wins over .env", {"KORVANE_LOG": "error"}, {"work/.env": "KORVANE_LOG=info\n"}, False),
            ("set to the empty text counts as set", {"KORVANE_LOG": ""}, {"work/.env": "KORVANE_LOG=info\n"}, False),
            (
                "an empty value in .env counts as set",
                {},
                {"work/.env": "KORVANE_LOG=\n", "home/.korvane-worker/worker.env": "KORVANE_LOG=info\n"},
                False,
            ),
            (
                ".env wins over worker.env",
                {},
                {"work/.env": "KORVANE_LOG=error\n", "home/.korvane-worker/worker.env": "KORVANE_LOG=info\n"},
                False,
            ),
            (
                "worker.env fills what .env leaves unset",
                {},
                {"work/.env": "OTHER=1\n", "home/.korvane-worker/worker.env": "KORVANE_LOG=error\n"},
                False,
            ),
            (
                "and .env really is read in that case",
                {},
                {"work/.env": "KORVANE_LOG=info\n", "home/.korvane-worker/worker.env": "KORVANE_LOG=error\n"},
                True,
            ),
            ("substitution from an earlier line", {}, {"work/.env": "LEVEL=error\nKORVANE_LOG=${LEVEL}\n"}, False),
            ("substitution from the process", {"KVT_LEVEL": "error"}, {"work/.env": "KORVANE_LOG=$KVT_LEVEL\n"}, False),
            ("a former log name is carried over first", {"PELMO_LOG": "error"}, {}, False),
        ]
        for what, env, files, shown in cases:
            with self.subTest(what):
                self.setUp()
                env = dict(env, PELMO_MARK="1")
                run = self.version(files=files, env=env)
                self.assertEqual(self.former_names(run) is not None, shown, run)

    def test_former_names(self):
        cases = [
            ("carried over", {"PELMO_ENGINES": "codex"}, {}, ["PELMO_ENGINES"]),
            ("current name set", {"PELMO_ENGINES": "codex", "KORVANE_ENGINES": "gemini"}, {}, None),
            ("current name set to the empty text", {"PELMO_ENGINES": "codex", "KORVANE_ENGINES": ""}, {}, None),
            ("lower-case prefix", {"pelmo_engines": "codex"}, {}, None),
            (
                "sorted, from the environment and both files",
                {"PELMO_WORKER_NAME": "bench"},
                {"work/.env": "PELMO_ENGINES=codex\n", "home/.korvane-worker/worker.env": "PELMO_BUILTIN_AGENTS=x\n"},
                ["PELMO_BUILTIN_AGENTS", "PELMO_ENGINES", "PELMO_WORKER_NAME"],
            ),
            # A value that is not valid UTF-8 is left out and stops nothing.
            ("value not valid UTF-8", {"PELMO_BAD": "\udcff", "PELMO_OK": "1"}, {}, ["PELMO_OK"]),
        ]
        for what, env, files, want in cases:
            with self.subTest(what):
                self.setUp()
                run = self.version(files=files, env=env)
                self.assertEqual(self.former_names(run), want, run)


class Logging(StartupCase):
    def test_filter_from_the_environment(self):
        cases = [
            ("unset", None, True),
            ("debug, from .env", "debug", True),
            ("unparsable falls back to info", "debug=loud", True),
            ("not valid UTF-8 falls back to info", "\udcff", True),
            ("target at warn", "korvane_worker=warn", True),
            ("target at error", "korvane_worker=error", False),
            ("another target only", "korvane_worker::acp=trace", False),
            ("empty: nothing at all", "", False),
        ]
        for what, value, shown in cases:
            with self.subTest(what):
                self.setUp()
                files = {}
                env = {"PELMO_ENGINES": "codex", "KORVANE_LOG": None}
                if value is not None and value.isascii():
                    files["work/.env"] = f"KORVANE_LOG={value}\n"
                elif value is not None:
                    env["KORVANE_LOG"] = value
                run = self.version(files=files, env=env)
                self.assertEqual(self.former_names(run) is not None, shown, run)
                if not shown:
                    self.assertNotRegex(run.stdout, r"(?m)^\d{4}-\d\d-\d\dT", run)

    def test_colours(self):
        cases = [
            ("NO_COLOR=1", "1", False),
            ("NO_COLOR empty", "", True),
            ("NO_COLOR not valid UTF-8", "\udcff", True),
            ("NO_COLOR unset", None, True),
        ]
        for what, value, coloured in cases:
            with self.subTest(what):
                run = self.version(env={"PELMO_ENGINES": "codex", "NO_COLOR": value})
                self.assertIn("using settings by their former names", run.stdout, run)
                self.assertEqual("\x1b[" in run.stdout, coloured, run)


class Dispatch(StartupCase):
    def connection_env(self):
        return {
            "SUPABASE_URL": f"http://127.0.0.1:{closed_port()}",
            "SUPABASE_PUBLISHABLE_KEY": "pk-test",
            "KORVANE_WORKER_EMAIL": "w@example.com",
            "KORVANE_WORKER_PASSWORD": "pw",
            "KORVANE_WORK_DIR": os.path.join(self.root, "jobs"),
            "KORVANE_ENGINES": "claude-code",
        }

    def test_warning_comes_before_the_help(self):
        run = self.start("--help", env={"PELMO_ENGINES": "codex"})
        self.assertEqual(run.status, 0, run)
        first, _, rest = run.stdout.partition("\n")
        self.assertRegex(first, WARN_RE)
        self.assertIn("korvane-worker", rest)
        self.assertIn("run", rest)

    def test_setting_values_reach_the_command_line(self):
        cases = [
            ("from .env", {}, {"work/.env": "KORVANE_WORKER_NAME=from-dotenv\n"}, "from-dotenv"),
            ("from worker.env", {}, {"home/.korvane-worker/worker.env": "KORVANE_WORKER_NAME=from-file\n"}, "from-file"),
            (
                ".env over worker.env",
                {},
                {"work/.env": "KORVANE_WORKER_NAME=a\n", "home/.korvane-worker/worker.env": "KORVANE_WORKER_NAME=b\n"},
                "a",
            ),
            ("process over .env", {"KORVANE_WORKER_NAME": "proc"}, {"work/.env": "KORVANE_WORKER_NAME=a\n"}, "proc"),
            ("empty process value kept", {"KORVANE_WORKER_NAME": ""}, {"work/.env": "KORVANE_WORKER_NAME=a\n"}, ""),
            ("quoted value", {}, {"work/.env": 'KORVANE_WORKER_NAME="bench 3 \\"x\\""\n'}, 'bench 3 "x"'),
            ("former name", {"PELMO_WORKER_NAME": "old"}, {}, "old"),
            ("current name kept over the former", {"PELMO_WORKER_NAME": "old", "KORVANE_WORKER_NAME": "new"}, {}, "new"),
            ("even when empty", {"PELMO_WORKER_NAME": "old", "KORVANE_WORKER_NAME": ""}, {}, ""),
            ("former name in the former settings directory",
             {}, {"home/.pelmo-worker/worker.env": "PELMO_WORKER_NAME=legacy\n"}, "legacy"),
        ]
        for what, env, files, want in cases:
            with self.subTest(what):
                self.setUp()
                run = self.start("run", "--help", files=files, env=env)
                self.assertEqual(run.status, 0, run)
                self.assertIn(f"[env: KORVANE_WORKER_NAME={want}]", run.stdout, run)

    def test_a_failing_flow_prints_the_error_and_exits_1(self):
        # Against a backend that cannot be reached every flow that needs one
        # fails, and the failure is printed once, never turned into success.
        env = self.connection_env()
        for args in (["run", "--once"], ["check"]):
            with self.subTest(args[0]):
                run = self.start(*args, env=env)
                self.assertEqual(run.status, 1, run)
                self.assertEqual(len(re.findall(r"(?m)^Error: ", run.stderr)), 1, run)
                self.assertTrue(run.stderr.endswith("\n"), run)


class RuntimeCase(unittest.TestCase):
    def test_no_library_loads_the_shared_cpp_runtime(self):
        # The binary carries the C++ runtime; a library that needs the shared
        # one would load a second runtime beside it, with its own state.
        libraries = subprocess.run(["ldd", BIN], capture_output=True, text=True, check=True).stdout
        if "libasan" in libraries:
            self.skipTest("a sanitizer build keeps the shared runtime its sanitizers need")
        self.assertIn("libc.so", libraries)
        self.assertNotIn("libstdc++", libraries)


if __name__ == "__main__":
    unittest.main()
