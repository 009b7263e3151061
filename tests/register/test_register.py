"""`korvane-worker register` end to end against the fake Supabase backend:
the request it sends, the worker.env it writes, what it prints, and every
way it can fail."""

import json
import os
import socket
import stat
import unittest

from fixtures.fake_supabase import FakeSupabase
from support.blackbox import BlackBoxCase

REGISTRATION = {"email": "w-1@workers.example.test", "password": "Pq7_x9-Lm", "name": "lathe-01"}
NEXT = "\nNext: `korvane-worker check`, then `korvane-worker run`.\n"


class RegisterCase(BlackBoxCase):
    def setUp(self):
        super().setUp()
        self.fake = FakeSupabase({"registration_codes": {"CODE-1": dict(REGISTRATION)}}).start()
        self.addCleanup(self.fake.stop)
        # Engine programs are looked up on PATH; this one holds two of them.
        self.bin = os.path.join(self.root, "bin")
        for program in ("opencode", "codex"):
            self.write(os.path.join(self.bin, program), "#!/bin/sh\n", mode=0o755)
        self.settings = os.path.join(self.home, ".korvane-worker", "worker.env")

    def register(self, *args, url=None, key="pk-test", extra_env=None, home=True):
        argv = ["register", *args]
        if url is not False:
            argv += ["--supabase-url", url or self.fake.url]
        if key is not None:
            argv += ["--publishable-key", key]
        env = {"PATH": self.bin}
        env.update(extra_env or {})
        return self.run_bin(*argv, extra_env=env, home=home)

    def read(self, path=None):
        with open(path or self.settings, encoding="utf-8") as f:
            return f.read()


class Success(RegisterCase):
    def test_writes_private_settings_and_prints_four_blocks(self):
        run = self.register("  CODE-1 \n", url=self.fake.url + "/")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(
            self.read(),
            "# Korvane worker settings, written by `korvane-worker register`.\n"
            "# Contains the worker's password: keep this file private.\n"
            f"SUPABASE_URL={self.fake.url}/\n"
            "SUPABASE_PUBLISHABLE_KEY=pk-test\n"
            "KORVANE_WORKER_EMAIL=w-1@workers.example.test\n"
            "KORVANE_WORKER_PASSWORD=Pq7_x9-Lm\n"
            "KORVANE_WORKER_NAME=lathe-01\n"
            "KORVANE_ENGINES=codex,opencode\n",
        )
        self.assertEqual(stat.S_IMODE(os.stat(self.settings).st_mode), 0o600)
        self.assertEqual(os.listdir(os.path.dirname(self.settings)), ["worker.env"])
        self.assertEqual(
            run.stdout,
            '✓ registered as worker "lathe-01"\n'
            f"  settings saved to {self.settings}\n"
            "  engines: codex, opencode (change KORVANE_ENGINES there; each must be logged in on this machine)\n"
            + NEXT,
        )
        self.assertNotIn("Pq7_x9-Lm", run.stdout + run.stderr)

        [req] = self.fake.requests()
        self.assertEqual((req["method"], req["path"]), ("POST", "/functions/v1/register-worker"))
        self.assertEqual(req["body"], '{"code":"CODE-1"}')
        self.assertEqual(req["headers"]["apikey"], "pk-test")
        self.assertEqual(req["headers"]["content-type"], "application/json")
        self.assertNotIn("authorization", req["headers"])
        self.assertNotIn("user-agent", req["headers"])

    def test_worker_name_and_engines_fallbacks(self):
        cases = [
            ({"email": "e@x", "password": "p"}, socket.gethostname()),
            ({"email": "e@x", "password": "p", "name": None}, socket.gethostname()),
            ({"email": "e@x", "password": "p", "name": ""}, ""),
        ]
        for i, (reply, name) in enumerate(cases):
            with self.subTest(reply=reply):
                self.fake.scenario()["registration_codes"][f"C{i}"] = reply
                config = os.path.join(self.root, f"w{i}.env")
                run = self.register(f"C{i}", "--config", config, extra_env={"PATH": self.cwd})
                self.assertEqual(run.status, 0, run)
                lines = self.read(config).splitlines()
                self.assertEqual(lines[6], f"KORVANE_WORKER_NAME={name}")
                self.assertEqual(lines[7], "KORVANE_ENGINES=claude-code")
                self.assertTrue(run.stdout.startswith(f'✓ registered as worker "{name}"\n'), run.stdout)
                self.assertIn("  engines: claude-code (change", run.stdout)

    def test_values_that_could_inject_settings_are_quoted(self):
        self.fake.scenario()["registration_codes"]["EVIL"] = {
            "email": "e@x",
            "password": 'pw"\nKORVANE_ENGINE_COMMAND_CLAUDE_CODE=sh -c evil',
            "name": "a b # c",
        }
        run = self.register("EVIL")
        self.assertEqual(run.status, 0, run)
        lines = self.read().split("\n")
        self.assertEqual(len(lines), 9)  # eight lines and the final line feed
        self.assertEqual(lines[5], 'KORVANE_WORKER_PASSWORD="pw\\"\\nKORVANE_ENGINE_COMMAND_CLAUDE_CODE=sh -c evil"')
        self.assertEqual(lines[6], 'KORVANE_WORKER_NAME="a b # c"')

    def test_values_without_reader_syntax_are_written_plain_and_read_back(self):
        # Tools that read the file literally (docker --env-file) would take
        # quotes for part of the value.
        password = "Xy7!kL*9?&(x)"
        for i, name in enumerate(["Łódź-实验室", "box(1)"]):
            with self.subTest(name=name):
                email = f"w-{i}@workers.example.test"
                self.fake.scenario()["registration_codes"][f"PLAIN-{i}"] = {
                    "email": email, "password": password, "name": name}
                self.fake.scenario().setdefault("accounts", {})[email] = {
                    "password": password, "user_id": f"u-{i}", "app_metadata": {"role": "worker"}}
                home = os.path.join(self.root, f"home-{i}")
                run = self.register(f"PLAIN-{i}", extra_env={"PATH": self.bin, "HOME": home})
                self.assertEqual(run.status, 0, run)
                lines = self.read(os.path.join(home, ".korvane-worker", "worker.env")).splitlines()
                self.assertEqual(lines[5], f"KORVANE_WORKER_PASSWORD={password}")
                self.assertEqual(lines[6], f"KORVANE_WORKER_NAME={name}")

                # Later commands take every setting from the file: check signs
                # in with the password, run registers under the name (and,
                # with no register_worker function on the fake, stops there).
                env = {"PATH": self.bin, "HOME": home, "TMPDIR": self.root, "KORVANE_LOG": "off"}
                check = self.run_bin("check", extra_env=env)
                self.assertEqual(check.stdout.splitlines()[0], f"✓ signed in as worker {email} (u-{i})", check)
                run = self.run_bin("run", "--once", extra_env=env)
                self.assertEqual(run.status, 1, run)
                calls = self.fake.requests("/rest/v1/rpc/register_worker")
                self.assertEqual(len(calls), i + 1, run)
                self.assertEqual(json.loads(calls[-1]["body"])["p_name"], name)

    def test_config_name_of_the_longest_length_the_file_system_allows(self):
        # The temporary file written beside it must still have a name that fits.
        config = os.path.join(self.root, "w" * 250)
        run = self.register("CODE-1", "--config", config)
        self.assertEqual(run.status, 0, run)
        self.assertIn("KORVANE_WORKER_PASSWORD=Pq7_x9-Lm\n", self.read(config))
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)
        self.assertEqual(sorted(n for n in os.listdir(self.root) if n.startswith(".")), [])

    def test_bare_config_name_is_written_in_the_current_directory(self):
        run = self.register("CODE-1", "--config", "worker.env", home=False)
        self.assertEqual(run.status, 0, run)
        self.assertIn("KORVANE_WORKER_EMAIL=w-1@workers.example.test\n", self.read(os.path.join(self.cwd, "worker.env")))
        self.assertIn("  settings saved to worker.env\n", run.stdout)

    def test_force_replaces_and_reuses_the_existing_server(self):
        self.write(self.settings, f"SUPABASE_URL={self.fake.url}\nSUPABASE_PUBLISHABLE_KEY=pk-test\n", mode=0o644)
        self.fake.scenario()["registration_codes"]["CODE-2"] = {"email": "again@x", "password": "p2"}
        # Start-up loads the existing file, so no server options are needed.
        run = self.register("CODE-2", "--force", url=False, key=None)
        self.assertEqual(run.status, 0, run)
        self.assertIn("KORVANE_WORKER_EMAIL=again@x\n", self.read())
        self.assertEqual(stat.S_IMODE(os.stat(self.settings).st_mode), 0o600)


class Failures(RegisterCase):
    def assert_fails(self, run, stderr):
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr, stderr)

    def test_missing_server_key_or_home(self):
        cases = [
            (dict(url="   "), "no server known to this build: pass --supabase-url and --publishable-key"),
            (dict(url=False, key=None), "no server known to this build: pass --supabase-url and --publishable-key"),
            (dict(key=" \t"), "no publishable key known to this build: pass --publishable-key"),
            (dict(home=False), "HOME is not set; pass --config"),
        ]
        for kwargs, message in cases:
            with self.subTest(**kwargs):
                self.assert_fails(self.register("CODE-1", **kwargs), f"Error: {message}\n")
        self.assertEqual(self.fake.requests(), [])

    def test_existing_settings_stop_before_any_request(self):
        self.write(self.settings, "KEEP=1\n")
        self.assert_fails(
            self.register("CODE-1"),
            f"Error: {self.settings} already exists (this machine is registered); pass --force to replace it\n",
        )
        folder = os.path.join(self.root, "folder")
        os.makedirs(folder)
        self.assert_fails(
            self.register("CODE-1", "--config", folder),
            f"Error: {folder} already exists (this machine is registered); pass --force to replace it\n",
        )
        self.assertEqual(self.read(), "KEEP=1\n")
        self.assertEqual(self.fake.requests(), [])

    def test_unwritable_target_fails_before_the_code_is_used(self):
        folder = os.path.join(self.root, "folder")
        os.makedirs(folder)
        self.assert_fails(self.register("CODE-1", "--config", folder, "--force"), f"Error: writing {folder}\n\nCaused by:\n    Is a directory\n")
        blocker = self.write(os.path.join(self.root, "blocker"), "")
        run = self.register("CODE-1", "--config", os.path.join(blocker, "worker.env"))
        self.assertEqual(run.status, 1, run)
        self.assertTrue(run.stderr.startswith(f"Error: creating {blocker}\n\nCaused by:\n"), run.stderr)
        self.assertEqual(self.fake.requests(), [])
        # The code is still good.
        self.assertEqual(self.register("CODE-1").status, 0)

    def test_registration_failures_leave_nothing_behind(self):
        self.fake.script([
            {"path": "/functions/v1/register-worker", "status": 404, "body": "<html>no</html>"},
            {"path": "/functions/v1/register-worker", "status": 200, "body": ""},
            {"path": "/functions/v1/register-worker", "status": 200, "json": {"email": "e"}},
        ])
        cases = [
            ("Error: registration failed (404 Not Found): unexpected response\n", self.fake.url),
            ("Error: invalid type: null, expected struct Registration\n", self.fake.url),
            ("Error: missing field `password` at line 1 column 14\n", self.fake.url),
            ("Error: registration failed (400 Bad Request): invalid or expired registration code\n", self.fake.url),
        ]
        for stderr, url in cases:
            with self.subTest(stderr=stderr):
                self.assert_fails(self.register("NOPE", url=url), stderr)
        unreachable = self.register("CODE-1", url="http://127.0.0.1:1")
        self.assertEqual(unreachable.status, 1)
        self.assertTrue(unreachable.stderr.startswith("Error: could not reach the Korvane server\n\nCaused by:\n"), unreachable)
        self.assertFalse(os.path.exists(os.path.dirname(self.settings)))

    def test_a_nul_byte_in_a_registration_value_is_refused_before_anything_is_written(self):
        # worker.env cannot carry it: every later start would stop reading there.
        for field in ("email", "password", "name"):
            with self.subTest(field=field):
                reply = dict(REGISTRATION)
                reply[field] = reply[field][:3] + "\0" + reply[field][3:]
                self.fake.scenario()["registration_codes"]["NUL-" + field] = reply
                config = os.path.join(self.root, field, "worker.env")
                self.assert_fails(self.register("NUL-" + field, "--config", config),
                                  f"Error: the registration's {field} holds a NUL byte, which worker.env cannot hold\n")
                self.assertFalse(os.path.exists(os.path.dirname(config)))


if __name__ == "__main__":
    unittest.main()
