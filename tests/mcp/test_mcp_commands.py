"""The commands of mcp.json as `korvane-worker run` takes them at its start:
a command holding a NUL character names no program (the lookup on PATH
would find the program named by the part before the NUL), so the file is
refused before the worker signs in."""

import os
import unittest

from support.blackbox import BlackBoxCase

# Nothing listens here: a worker that got as far as signing in fails with
# "sign in".
CONNECTION = {
    "SUPABASE_URL": "http://127.0.0.1:9",
    "SUPABASE_PUBLISHABLE_KEY": "pk",
    "KORVANE_WORKER_EMAIL": "w@example.com",
    "KORVANE_WORKER_PASSWORD": "pw",
}


class McpCommands(BlackBoxCase):
    def test_a_command_holding_a_nul_refuses_the_file(self):
        # sh is on the worker's PATH: "sh" followed by the NUL would be found.
        mcp = self.write(os.path.join(self.root, "mcp.json"), '{"mcpServers": {"fc": {"command": "sh\\u0000x"}}}')
        run = self.run_bin("run", "--once", "--work-dir", os.path.join(self.root, "jobs"),
                           extra_env=dict(CONNECTION, KORVANE_MCP_CONFIG=mcp))
        self.assertEqual(run.status, 1, run)
        self.assertEqual(run.stderr, "Error: parse MCP config %s\n\nCaused by:\n"
                         '    invalid value: string "sh\\0x", expected a command without a NUL character\n' % mcp)


if __name__ == "__main__":
    unittest.main()
