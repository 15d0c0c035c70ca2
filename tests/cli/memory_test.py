#!/usr/bin/python3
"""The memory budget end to end, judged by the kernel's own accounting.

Budget: a budget too small for any tile stops before any work (exit 1, no
output, the sentence); a budget below what the default tile needs picks a
smaller tile, and the peak resident size the kernel reports for the process
(wait4) stays within it; --estimate predicts that peak within 15 % and
writes nothing.
Cgroup (root only, else skipped with the reason): the benchmark U-Net on
the real brain inside a memory cgroup of 3 GiB finishes, is never
OOM-killed, and its peak stays under the limit.

Environment: KORVANE_SEG, KORVANE_CLI_MODELS (bands18.onnx), KORVANE_BRAIN,
KORVANE_UNET (the U-Net of scripts/make_unet_model.py, for Cgroup).
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SEG = os.environ.get("KORVANE_SEG", "")
BANDS = os.path.join(os.environ.get("KORVANE_CLI_MODELS", ""), "bands18.onnx")
BRAIN = os.environ.get("KORVANE_BRAIN", "/usr/share/mricron/templates/ch2bet.nii.gz")
UNET = os.environ.get("KORVANE_UNET", "")
MIB = 1 << 20


def run_measured(args, env=None, preexec_fn=None):
    """Runs korvane-seg; returns (exit status, stdout, stderr, peak resident bytes from wait4)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        p = subprocess.Popen([SEG] + args, stdout=out, stderr=err, env=env, preexec_fn=preexec_fn, text=True)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read(), err.read(), usage.ru_maxrss * 1024


class Budget(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korv_memory_")
        self.env = dict(os.environ, KORVANE_CACHE_DIR=os.path.join(self.dir, "cache"))
        # The brain at 1 mm: the inference stage is the peak, and the tile decides it.
        self.base = ["--models", BANDS, "--compute", "cpu", "--threads", "2", "--spacing", "1", BRAIN]

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def out(self):
        return os.path.join(self.dir, "labels.nii.gz")

    def test_a_budget_no_tile_fits_stops_before_any_work(self):
        code, _, err, peak = run_measured(self.base + ["-o", self.out(), "--max-memory", "64M"], self.env)
        self.assertEqual(code, 1, err)
        self.assertRegex(err, r"failed: the call needs (about|more than) [0-9.]+ [GM]B .*more than its memory "
                              r"budget of 64 MB; raise opts.max_memory \(korvane-seg --max-memory\)")
        self.assertFalse(os.path.exists(self.out()))
        self.assertNotIn("[infer]", err)
        self.assertLess(peak, 200 * MIB, "refused after allocating the work's buffers")
        # --estimate under that budget says the same, and asks for nothing:
        # it printed a peak and a request the run then refused.
        code, out, err, _ = run_measured(self.base + ["--estimate", "--max-memory", "64M"], self.env)
        self.assertEqual(code, 1, err)
        self.assertEqual(out, "")
        self.assertRegex(err, r"failed: the call needs (about|more than) [0-9.]+ [GM]B .*more than its memory "
                              r"budget of 64 MB")

    def test_estimate_then_a_smaller_budget(self):
        code, out, err, _ = run_measured(self.base + ["--estimate", "--quiet"], self.env)
        self.assertEqual(code, 0, err)
        line = re.search(r"peak ([0-9.]+) (GB|MB) at patch (\d+)x(\d+)x(\d+)  request (\d+)M", out)
        self.assertIsNotNone(line, out)
        self.assertRegex(out.splitlines()[-1], r"^request \d+M$")
        self.assertEqual(os.listdir(self.dir), ["cache"])  # nothing but the model's measurement
        predicted = float(line.group(1)) * (1024 if line.group(2) == "GB" else 1) * MIB
        default_tile = [int(line.group(i)) for i in (3, 4, 5)]

        code, _, err, peak = run_measured(self.base + ["-o", self.out()], self.env)
        self.assertEqual(code, 0, err)
        self.assertLess(abs(predicted - peak) / peak, 0.15, f"predicted {predicted / MIB:.0f} MiB, peak {peak / MIB:.0f} MiB")

        # A quarter less than the default tile needs: a smaller tile, and the
        # kernel's peak within the budget.
        budget_mib = int(peak * 0.75 / MIB)
        os.remove(self.out())
        code, _, err, peak = run_measured(self.base + ["-o", self.out(), "--max-memory", f"{budget_mib}M"], self.env)
        self.assertEqual(code, 0, err)
        chosen = re.search(r"\[memory\]\s+budget \S+ [GM]B, predicted \S+ [GM]B, patch (\d+)x(\d+)x(\d+)", err)
        self.assertIsNotNone(chosen, err)
        tile = [int(chosen.group(i)) for i in (1, 2, 3)]
        self.assertLess(tile[0] * tile[1] * tile[2], default_tile[0] * default_tile[1] * default_tile[2])
        self.assertLessEqual(peak, budget_mib * MIB, err)
        self.assertTrue(os.path.exists(self.out()))


def memory_cgroup_root():
    """(kind, folder to create groups in) of a writable memory cgroup, or the reason there is none."""
    if os.geteuid() != 0:
        return None, "needs root to create a memory cgroup"
    v2 = "/sys/fs/cgroup"
    try:
        with open(os.path.join(v2, "cgroup.controllers")) as f:
            if "memory" in f.read().split() and os.access(v2, os.W_OK):
                with open(os.path.join(v2, "cgroup.subtree_control")) as f:
                    if "memory" in f.read().split():
                        return "v2", v2
    except OSError:
        pass
    v1 = "/sys/fs/cgroup/memory"
    if os.path.exists(os.path.join(v1, "memory.limit_in_bytes")) and os.access(v1, os.W_OK):
        return "v1", v1
    return None, "no writable memory cgroup (v2 with the memory controller, or v1)"


class Cgroup(unittest.TestCase):
    LIMIT = 3 << 30

    def test_unet_on_the_brain_fits_a_3_gib_cgroup(self):
        kind, root = memory_cgroup_root()
        if kind is None:
            self.skipTest(root)
        if not os.path.exists(UNET):
            self.skipTest("KORVANE_UNET not built: " + UNET)
        group = tempfile.mkdtemp(prefix="korv_test_", dir=root)
        work = tempfile.mkdtemp(prefix="korv_cgroup_")
        try:
            def write(name, value):
                with open(os.path.join(group, name), "w") as f:
                    f.write(str(value))
            if kind == "v2":
                write("memory.max", self.LIMIT)
                write("memory.swap.max", 0)
                procs = "cgroup.procs"
            else:
                write("memory.limit_in_bytes", self.LIMIT)
                if os.path.exists(os.path.join(group, "memory.memsw.limit_in_bytes")):
                    write("memory.memsw.limit_in_bytes", self.LIMIT)  # no escape into swap
                procs = "tasks"

            def enter():
                with open(os.path.join(group, procs), "w") as f:
                    f.write(str(os.getpid()))

            out = os.path.join(work, "labels.nii.gz")
            env = dict(os.environ, KORVANE_CACHE_DIR=os.path.join(work, "cache"))
            code, _, err, peak = run_measured(["--models", UNET, "--compute", "cpu", BRAIN, "-o", out], env, enter)
            self.assertEqual(code, 0, err[-3000:])
            self.assertIn("cgroup limit 3.0 GB", err)
            self.assertLess(peak, self.LIMIT)
            self.assertTrue(os.path.exists(out))
            if kind == "v2":
                with open(os.path.join(group, "memory.events")) as f:
                    events = dict(line.split() for line in f)
                self.assertEqual(events.get("oom_kill", "0"), "0")
            else:
                with open(os.path.join(group, "memory.oom_control")) as f:
                    control = dict(line.split() for line in f)
                self.assertEqual(control.get("oom_kill", "0"), "0")
            print(f"peak {peak / (1 << 30):.2f} GiB in a cgroup of {self.LIMIT / (1 << 30):.1f} GiB ({kind})")
        finally:
            shutil.rmtree(work, ignore_errors=True)
            os.rmdir(group)


if __name__ == "__main__":
    unittest.main()
