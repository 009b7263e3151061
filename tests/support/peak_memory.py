"""The peak resident memory of a process under test, read from its
/proc/<pid>/status (VmHWM, the kernel's own high-water mark) until the
process is gone."""

import threading
import time


class PeakMemory:
    """Starts watching at once; `mib` is the highest VmHWM seen so far, final
    once stop() has returned after the process ended."""

    def __init__(self, pid, every=0.01):
        self.kib = 0
        self._path = "/proc/%d/status" % pid
        self._every = every
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _read(self):
        with open(self._path) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    self.kib = max(self.kib, int(line.split()[1]))

    def _watch(self):
        while not self._done.is_set():
            try:
                self._read()
            except (OSError, ValueError):
                return  # reaped
            time.sleep(self._every)

    def stop(self):
        self._done.set()
        self._thread.join(5)

    @property
    def mib(self):
        return self.kib / 1024
