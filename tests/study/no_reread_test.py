#!/usr/bin/python3
"""A BIDS run opens none of its own outputs for reading, and each model once.

The sidecar's digests and the study table come from what the run wrote, as
it wrote it: reading an output back would cost a second pass over every
file, and would vouch for whatever another process put there in between.
The same holds for the models: read once, hashed and run from those bytes,
so that what the sidecars record is what ran. The oracle is the system's
own record of the run: strace's log of every file opened, on two-subject
runs.

Environment: KORVANE_SEG (the program), KORVANE_BIDS_MODELS (folder with
reference.onnx).
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import nibabel as nib
import numpy as np

SEG = os.environ.get("KORVANE_SEG", "")
MODELS = os.environ.get("KORVANE_BIDS_MODELS", "")
BRAIN = "/usr/share/mricron/templates/ch2bet.nii.gz"
FAST = ["--models", os.path.join(MODELS, "reference.onnx"), "--compute", "cpu", "--threads", "2", "--spacing", "3",
        "--patch", "64,64,64"]
# 1234 openat(AT_FDCWD, "/tmp/x", O_WRONLY|O_CREAT|O_EXCL, 0600) = 3</tmp/x>
# With strace -y the descriptor returned comes with the file the kernel
# opened: the run writes through held folders (/proc/self/fd/7/name), whose
# paths mean nothing outside the process.
OPEN = re.compile(r'^\d+\s+open(?:at)?\((?:[^,]+, )?"((?:[^"\\]|\\.)*)", ([A-Z_|]+).*?(?:= \d+<(.*)>)?$')


def make_dataset(root):
    src = nib.load(BRAIN)
    affine = src.affine.copy()
    affine[:3, :3] *= 3
    brain = np.asarray(src.dataobj)[::3, ::3, ::3].astype(np.int16)
    with open(os.path.join(os.makedirs(root) or root, "dataset_description.json"), "w") as f:
        f.write('{"Name": "test", "BIDSVersion": "1.8.0"}')
    for sub in ("01", "02"):
        folder = os.path.join(root, "sub-" + sub, "anat")
        os.makedirs(folder)
        nib.save(nib.Nifti1Image(brain, affine), os.path.join(folder, "sub-%s_T1w.nii.gz" % sub))


def opened_for_reading(log, wanted):
    """How often the traced processes opened the file `wanted` to read it."""
    wanted, count = os.path.realpath(wanted), 0
    with open(log) as f:
        for line in f:
            m = OPEN.match(line.rstrip("\n"))
            if not m or os.path.realpath(m.group(3) or m.group(1)) != wanted:
                continue
            flags = m.group(2).split("|")
            if "O_WRONLY" not in flags and "O_RDWR" not in flags and "O_DIRECTORY" not in flags:
                count += 1
    return count


def traced(log, args):
    return subprocess.run(["strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=openat,open", SEG] + args,
                          capture_output=True, text=True, timeout=600)


class NoReread(unittest.TestCase):
    def test_each_model_is_read_once(self):
        work = tempfile.mkdtemp(prefix="korv_modelonce_")
        self.addCleanup(shutil.rmtree, work, True)
        ds, der, log = os.path.join(work, "ds"), os.path.join(work, "der"), os.path.join(work, "strace.log")
        make_dataset(ds)
        model = os.path.join(MODELS, "reference.onnx")
        inputs = [os.path.join(ds, "sub-%s" % s, "anat", "sub-%s_T1w.nii.gz" % s) for s in ("01", "02")]
        # One call of two inputs, with a memory budget (the plan measures
        # the model), and a BIDS run of two images.
        runs = [("call", FAST + ["--max-memory", "4G", "--outdir", os.path.join(work, "out")] + inputs),
                ("bids", FAST + ["--bids", ds, "--out", der])]
        for name, args in runs:
            with self.subTest(name):
                r = traced(log, args)
                if r.returncode != 0 and "ptrace" in r.stderr:
                    self.skipTest("strace cannot trace here: " + r.stderr.strip().splitlines()[-1])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(opened_for_reading(log, model), 1, r.stderr)
        with open(model, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        for s in ("01", "02"):
            with open(os.path.join(der, "sub-%s" % s, "anat", "sub-%s_dseg.json" % s)) as f:
                self.assertEqual([m["SHA256"] for m in json.load(f)["Models"]], [digest])


    def test_outputs_are_only_written(self):
        work = tempfile.mkdtemp(prefix="korv_noreread_")
        self.addCleanup(shutil.rmtree, work, True)
        ds, der, log = os.path.join(work, "ds"), os.path.join(work, "der"), os.path.join(work, "strace.log")
        make_dataset(ds)
        r = subprocess.run(["strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=openat,open", SEG] + FAST +
                           ["--tpm", "--bids", ds, "--out", der], capture_output=True, text=True, timeout=600)
        if r.returncode != 0 and "ptrace" in r.stderr:
            self.skipTest("strace cannot trace here: " + r.stderr.strip().splitlines()[-1])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("2 images, 0 flagged, 0 failed", r.stderr)

        prefix = os.path.realpath(der) + os.sep
        written, read = set(), []
        with open(log) as f:
            for line in f:
                m = OPEN.match(line.rstrip("\n"))
                if not m:
                    continue
                opened = os.path.realpath(m.group(3) or m.group(1))
                if not opened.startswith(prefix):
                    continue
                path, flags = os.path.relpath(opened, der), m.group(2).split("|")
                if "O_WRONLY" in flags or "O_RDWR" in flags:
                    written.add(path)
                elif "O_DIRECTORY" not in flags:
                    read.append(path)
        # The trace does see the outputs: their temporaries, one per file.
        outputs = [p for p in written if os.path.basename(p).startswith(".korvane-")]
        self.assertGreaterEqual(len(outputs), 2 * (18 + 5) + 4, sorted(written))
        self.assertEqual(read, [])


if __name__ == "__main__":
    unittest.main()
