#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from the inputs the tests use.

Every string literal of the test files that exercise a target becomes one
seed (adjacent C++ literals joined, escapes decoded); for targets that read a
list of texts, every brace or bracket list of literals becomes one seed with
its items joined by NUL bytes. A target whose first bytes choose a mode gets
each seed once per prefix.

usage: seeds.py TESTS_DIR OUT_DIR [TARGET...]
"""

import ast
import hashlib
import pathlib
import re
import sys

# target -> (test files below tests/, prefixes, lists joined by NUL too)
TARGETS = {
    "agent_line_fuzz": (["acp/rpc_test.cpp", "acp/connection_test.cpp", "acp/agent_requests_test.cpp"], [b""], False),
    "session_update_fuzz": (["events/event_translator_test.cpp", "events/path_hiding_test.cpp",
                             "events/summary_test.cpp", "events/translator_cases.hpp",
                             "events/job_event_log_test.cpp", "acp/rpc_test.cpp"], [b"\x00", b"\x01"], False),
    "backend_json_fuzz": (["supabase/records_test.cpp", "supabase/requests_test.cpp", "supabase/client_test.cpp",
                           "mcp/mcp_config_test.cpp", "util/json_test.cpp"], [b""], False),
    "error_body_fuzz": (["supabase/replies_test.cpp", "supabase/client_test.cpp"],
                        [(400).to_bytes(2, "big"), (404).to_bytes(2, "big"), (503).to_bytes(2, "big")], False),
    "xmlrpc_reply_fuzz": (["freecad/xmlrpc_test.cpp", "freecad/client_test.cpp", "freecad/fake_freecad.hpp",
                           "builtin/freecad_steps_test.cpp"], [b""], True),
    "env_file_fuzz": (["config/env_file_test.cpp", "register/worker_env_test.cpp"], [b""], False),
    "usage_reply_fuzz": (["engine_status/usage_reply_test.cpp", "engine_status/usage_probe_test.cpp"], [b""], False),
    "usage_notices_fuzz": (["engine_status/usage_notices_test.cpp", "engine_status/usage_probe_test.cpp",
                            "acp/effort_test.cpp"], [b""], False),
    "shell_words_fuzz": (["acp/engines_test.cpp", "config/cli_parser_test.cpp"], [b""], False),
    "workspace_paths_fuzz": (["platform/workspace_paths_test.cpp", "runner/workspace_files_test.cpp"], [b""], True),
    "cli_args_fuzz": (["config/cli_parser_test.cpp", "config/test_cli.py", "register/test_register.py"],
                      [b"\x00", b"\x01"], True),
}

# Seeds longer than this only slow the first pass down.
MAX_SEED = 64 * 1024

RAW = r'R"(?P<delim>[^()\s\\]{0,16})\((?P<raw>.*?)\)(?P=delim)"'
PLAIN = r'"(?P<plain>(?:[^"\\\n]|\\.)*)"'
LITERAL = re.compile(r"(?:u8)?(?:" + RAW + "|" + PLAIN + r")", re.S)
GAP = re.compile(r"\s*")


def decode_escapes(body):
    out = bytearray()
    i = 0
    simple = {"n": 10, "t": 9, "r": 13, "0": 0, "\\": 92, '"': 34, "'": 39, "a": 7, "b": 8, "f": 12, "v": 11,
              "?": 63}
    while i < len(body):
        c = body[i]
        if c != "\\" or i + 1 == len(body):
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9A-Fa-f]+", body[i + 2:])
            digits = m.group(0) if m else "0"
            out.append(int(digits, 16) & 0xFF)
            i += 2 + (len(digits) if m else 0)
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode("utf-8", "surrogatepass")
            i += 2 + n
        else:
            out.append(simple.get(e, ord(e) & 0xFF))
            i += 2
    return bytes(out)


def cpp_literals(text):
    """Each run of adjacent literals as one text, with its end offset."""
    pos = 0
    while True:
        m = LITERAL.search(text, pos)
        if not m:
            return
        value = b""
        end = m.start()
        while m and m.start() == end:
            value += m.group("raw").encode("utf-8") if m.group("raw") is not None else decode_escapes(m.group("plain"))
            end = GAP.match(text, m.end()).end()
            m = LITERAL.match(text, end)
        yield value
        pos = end


def cpp_lists(text):
    """Brace lists that hold nothing but literals, e.g. {"run", "--once"}."""
    item = r'\s*"(?:[^"\\\n]|\\.)*"\s*'
    for m in re.finditer(r"\{(" + item + r"(?:," + item + r")*)\}", text):
        yield b"\x00".join(cpp_literals_of(m.group(1)))


def cpp_literals_of(text):
    return [decode_escapes(x) for x in re.findall(r'"((?:[^"\\\n]|\\.)*)"', text)]


def python_inputs(text, lists):
    tree = ast.parse(text)
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, (str, bytes)):
            yield node.value.encode("utf-8", "surrogateescape") if isinstance(node.value, str) else node.value
        if lists and isinstance(node, (ast.List, ast.Tuple)) and node.elts and all(
                isinstance(e, ast.Constant) and isinstance(e.value, str) for e in node.elts):
            yield b"\x00".join(e.value.encode("utf-8", "surrogateescape") for e in node.elts)


def seeds_for(tests_dir, files, lists):
    found = set()
    for name in files:
        path = tests_dir / name
        if not path.exists():
            continue
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        if path.suffix == ".py":
            found.update(python_inputs(text, lists))
        else:
            found.update(cpp_literals(text))
            if lists:
                found.update(cpp_lists(text))
    return {s for s in found if 0 < len(s) <= MAX_SEED}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    tests_dir = pathlib.Path(sys.argv[1])
    out_dir = pathlib.Path(sys.argv[2])
    targets = sys.argv[3:] or list(TARGETS)
    for target in targets:
        if target not in TARGETS:
            sys.exit(f"no such fuzz target: {target}")
        files, prefixes, lists = TARGETS[target]
        target_dir = out_dir / target
        target_dir.mkdir(parents=True, exist_ok=True)
        count = 0
        for seed in seeds_for(tests_dir, files, lists):
            for prefix in prefixes:
                data = prefix + seed
                (target_dir / hashlib.sha1(data).hexdigest()).write_bytes(data)
                count += 1
        print(f"{target}: {count} seeds")


if __name__ == "__main__":
    main()
