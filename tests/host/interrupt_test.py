#!/usr/bin/python3
"""Ctrl-C during korvane(...) in a real, interactive octave-cli.

Octave runs under a pseudo-terminal, as a user's session does, and gets a
SIGINT while korvane segments the real brain (ch2bet through korvane_read)
with the shipped networks, inside a for/try/catch loop over "subjects". As
for any built-in: the call stops well before it would have ended, the loop
stops with it (the catch never sees the interrupt, the next iteration never
runs), Octave returns to its prompt, and the module segments as before
afterwards. Once with console lines (the interrupt may arrive while a line
is drawn) and once quiet (only the checks between tiles see it).

Environment: KORVANE_MEX_DIR (folder of korvane.mex), KORVANE_SHIPPED (the
models/ folder), KORVANE_BRAIN (a NIfTI brain).
"""
import glob
import os
import pty
import re
import select
import signal
import sys
import time
import unittest

MEX_DIR = os.environ.get("KORVANE_MEX_DIR", "")
SHIPPED = os.environ.get("KORVANE_SHIPPED", "")
BRAIN = os.environ.get("KORVANE_BRAIN", "/usr/share/mricron/templates/ch2bet.nii.gz")
# Small tiles make a call of many tiles, so that "stopped within a tile" and
# "ran to its end" are seconds apart.
OPTS = "struct('patch', [64 64 64], 'compute', 'cpu', 'thread', 2, 'verbose', %s)"


class Octave:
    """octave-cli on a pseudo-terminal. Markers are printed from two parts
    ('MA' 'RK') so that the terminal's echo of a command never matches."""

    def __init__(self):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp("octave-cli", ["octave-cli", "--norc", "--no-history", "--no-window-system", "-q"])
        self.out = ""

    def send(self, line):
        os.write(self.fd, (line + "\n").encode())

    def wait_for(self, pattern, timeout, since=0):
        """Reads until `pattern` appears in the output after `since`; returns its match."""
        end = time.monotonic() + timeout
        while True:
            m = re.compile(pattern).search(self.out, since)
            if m:
                return m
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %.0f s; output ends:\n%s" % (pattern, timeout, self.out[-3000:]))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    self.out += os.read(self.fd, 65536).decode(errors="replace")
                except OSError:  # the terminal closed: Octave is gone
                    raise AssertionError("octave-cli ended; output ends:\n" + self.out[-3000:])

    def marker(self, name, *values):
        """A command that prints NAME and values, and the pattern that reads them."""
        fmt = " ".join(["%s"] + ["%.3f"] * len(values))
        args = ", ".join(["'%s'" % name[len(name) // 2:]] + list(values))
        command = "printf('%s%s\\n', %s);" % (name[:len(name) // 2], fmt, args)
        return command, name + "".join([r" ([-\d.]+)"] * len(values))

    def cpu_seconds(self):
        """User and system CPU time Octave has used so far: unlike wall time
        it measures the call's progress whatever else loads the machine."""
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def wait_for_cpu(self, seconds, timeout):
        """Reads output until Octave has used `seconds` more CPU time."""
        goal = self.cpu_seconds() + seconds
        end = time.monotonic() + timeout
        while self.cpu_seconds() < goal:
            if time.monotonic() > end:
                raise AssertionError("Octave used no %.1f CPU s within %.0f s" % (seconds, timeout))
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                self.out += os.read(self.fd, 65536).decode(errors="replace")

    def close(self):
        try:
            self.send("exit")
            for _ in range(50):
                pid, _ = os.waitpid(self.pid, os.WNOHANG)
                if pid:
                    return
                time.sleep(0.1)
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass


@unittest.skipUnless(MEX_DIR and glob.glob(os.path.join(SHIPPED, "*.onnx")), "needs korvane.mex and models/")
class Interrupt(unittest.TestCase):
    def setUp(self):
        self.octave = Octave()
        self.addCleanup(self.octave.close)
        models = "{%s}" % ", ".join("'%s'" % m for m in sorted(glob.glob(os.path.join(SHIPPED, "*.onnx"))))
        command, ready = self.octave.marker("READY")
        self.octave.send("addpath('%s'); [img, A] = korvane_read('%s'); models = %s; %s"
                         % (MEX_DIR, BRAIN, models, command))
        self.octave.wait_for(ready, 120)

    def full_call(self, name):
        """Runs one whole call; returns its CPU seconds and its labels' checksum."""
        command, pattern = self.octave.marker(name, "t", "s")
        cpu_before = self.octave.cpu_seconds()
        self.octave.send("t0 = tic; labels = korvane(img, A, models, %s); t = toc(t0); "
                         "s = sum(double(labels(:)) .* mod(1:numel(labels), 7)'); %s" % (OPTS % "false", command))
        m = self.octave.wait_for(pattern, 900)
        return self.octave.cpu_seconds() - cpu_before, float(m.group(2))

    def test_ctrl_c_stops_the_call_and_the_loop(self):
        full, checksum = self.full_call("FIRST")
        # Progress is measured in Octave's CPU time, not in wall time: on a
        # loaded machine a first call may take ten times as long as the next.
        self.assertGreater(full, 2.0, "a call this short cannot show where it stopped")
        # (verbose, what shows that the networks are running before the signal)
        cases = [("true", r"\[infer\]"), ("false", None)]
        for verbose, running in cases:
            with self.subTest(verbose=verbose):
                mark = len(self.octave.out)
                start_cmd, started = self.octave.marker("START%s" % verbose.upper())
                caught_cmd, _ = self.octave.marker("CAUGHT")
                done_cmd, done = self.octave.marker("LOOPDONE")
                self.octave.send(
                    "n = 0; %s for k = 1:3, try, korvane(img, A, models, %s); n = n + 1; "
                    "catch err, %s disp(err.identifier); end, end, %s"
                    % (start_cmd, OPTS % verbose, caught_cmd, done_cmd))
                self.octave.wait_for(started, 60, since=mark)
                if running:
                    self.octave.wait_for(running, 900, since=mark)
                else:
                    self.octave.wait_for_cpu(0.25 * full, 900)
                os.kill(self.octave.pid, signal.SIGINT)
                interrupted = self.octave.cpu_seconds()
                alive_cmd, alive = self.octave.marker("ALIVE" + verbose.upper(), "n")
                self.octave.send(alive_cmd)
                m = self.octave.wait_for(alive, 900, since=mark)
                after = self.octave.cpu_seconds() - interrupted
                print("verbose=%s: back at the prompt %.1f CPU s after the signal; a whole call takes %.1f CPU s"
                      % (verbose, after, full), file=sys.stderr)
                self.assertEqual(float(m.group(1)), 0.0, "a call of the loop ran to its end")
                text = self.octave.out[mark:]
                self.assertNotIn("CAUGHT", text, "a try/catch caught the interrupt")
                self.assertNotIn("LOOPDONE", text, "the loop went on after the interrupt")
                self.assertNotIn("korvane:", text)
                # The rest of the call alone would take most of a call.
                self.assertLess(after, 0.5 * full, "the call went on for %.1f CPU s of a %.1f CPU s call" % (after, full))
        # The module and Octave are as before: the same labels again.
        _, again = self.full_call("AGAIN")
        self.assertEqual(again, checksum)


if __name__ == "__main__":
    unittest.main()
