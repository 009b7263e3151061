"""The folders of src/ form layers: a folder includes headers of folders
below it only, so no two folders include each other, however indirectly,
and util and platform, below all, include nothing above them. Read from the
`#include "folder/..."` lines of every source file."""

import os
import re
import unittest

SRC = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src"))
INCLUDE = re.compile(r'\s*#\s*include\s*"([^/"]+)/')
# What each bottom folder may include besides itself.
BOTTOM = {"util": set(), "platform": {"util"}}


def folder_includes(src):
    """{folder: {included folder: first file that includes it}}, other folders only."""
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    graph = {folder: {} for folder in folders}
    for folder in folders:
        for root, dirs, files in os.walk(os.path.join(src, folder)):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if m and m.group(1) != folder and m.group(1) in graph:
                            graph[folder].setdefault(m.group(1), os.path.relpath(path, src))
    return graph


def find_cycle(graph):
    """One cycle as a list of folders (the first again at the end), or None."""
    state = {}  # folder -> "open" while on the path, "done" after

    def visit(folder, path):
        state[folder] = "open"
        path.append(folder)
        for to in sorted(graph[folder]):
            if state.get(to) == "open":
                return path[path.index(to):] + [to]
            if to not in state:
                found = visit(to, path)
                if found:
                    return found
        path.pop()
        state[folder] = "done"
        return None

    for folder in sorted(graph):
        if folder not in state:
            found = visit(folder, [])
            if found:
                return found
    return None


class SrcFolderLayers(unittest.TestCase):
    def setUp(self):
        self.graph = folder_includes(SRC)

    def test_no_folder_includes_itself_through_others(self):
        cycle = find_cycle(self.graph)
        if cycle:
            steps = ["%s -> %s (%s)" % (a, b, self.graph[a][b]) for a, b in zip(cycle, cycle[1:])]
            self.fail("include cycle between folders: " + "; ".join(steps))

    def test_the_bottom_folders_include_nothing_above_them(self):
        for folder, allowed in BOTTOM.items():
            with self.subTest(folder):
                above = {to: path for to, path in self.graph.get(folder, {}).items() if to not in allowed}
                self.assertEqual(above, {})


if __name__ == "__main__":
    unittest.main()
