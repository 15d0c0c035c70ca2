#!/usr/bin/python3
"""korvane-seg --bids end to end, read back by independent tools.

Dataset: a small BIDS dataset from real brains (one subject with two
sessions, one stored mirror-wise, one corrupt file) into a derivatives
folder: files, sidecars checked with hashlib, volumes with nibabel, the
study table and its flags, reruns that redo only what failed or changed,
probability maps, the spacing a model declares in the sidecar, command-line
errors.
Pictures: the QC PNG decoded with zlib and struct (and Pillow), a phantom
whose labels must appear in the right corner of every slice whatever the
file's storage order, and index.html rendered by headless Chromium.
Hostile: layouts a dataset or output folder should not have (one stem
twice, pipes and devices as images, unreadable folders, --out in the raw
files, links planted in the output folder, file names with any bytes, a
second run on an image being written, outputs changed since their
sidecar): the sentence, the exit status, and the dataset untouched.

Environment: KORVANE_SEG (the program), KORVANE_BIDS_MODELS (folder with
threshold2.onnx, bands18_1_5mm.onnx and reference.onnx). To look at the results yourself:
KORVANE_BIDS_KEEP (a folder to copy the phantom's derivatives to) and
KORVANE_BIDS_SCREENSHOT (where the browser's screenshot goes).
"""
import csv
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
import urllib.parse
import zlib

import nibabel as nib
import numpy as np

SEG = os.environ.get("KORVANE_SEG", "")
MODELS = os.environ.get("KORVANE_BIDS_MODELS", "")
REFERENCE = os.path.join(MODELS, "reference.onnx")
THRESHOLD = os.path.join(MODELS, "threshold2.onnx")
BRAIN = "/usr/share/mricron/templates/ch2bet.nii.gz"
HEAD = "/usr/share/mricron/templates/ch2.nii.gz"
# The reference model on 3 mm voxels: plausible tissue classes in a second.
FAST = ["--models", REFERENCE, "--compute", "cpu", "--threads", "2", "--spacing", "3", "--patch", "64,64,64",
        "--classes", "spm"]
# The six classes as the files number them: 0 stays background.
SPM = ["background", "gm", "wm", "csf", "bone", "soft_tissue"]


def run(args):
    return subprocess.run([SEG] + args, capture_output=True, text=True, timeout=600)


def at_3mm(path):
    src = nib.load(path)
    A = src.affine.copy()
    A[:3, :3] *= 3
    return np.asarray(src.dataobj)[::3, ::3, ::3].astype(np.int16), A


def save(data, affine, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    nib.save(nib.Nifti1Image(data, affine), path)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def make_dataset(root):
    """sub-01: the skull-stripped brain. sub-02/ses-1: the head with skull
    (implausible brain volume for a brain-only model); sub-02/ses-2: sub-01's
    voxels stored with the first axis reversed. sub-03: a cut-off file."""
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "dataset_description.json"), "w") as f:
        json.dump({"Name": "test", "BIDSVersion": "1.8.0"}, f)
    brain, A = at_3mm(BRAIN)
    head, H = at_3mm(HEAD)
    save(brain, A, os.path.join(root, "sub-01/anat/sub-01_T1w.nii.gz"))
    save(head, H, os.path.join(root, "sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz"))
    F = A.copy()
    F[:3, 0] = -A[:3, 0]
    F[:3, 3] = A[:3, 3] + A[:3, 0] * (brain.shape[0] - 1)
    save(brain[::-1], F, os.path.join(root, "sub-02/ses-2/anat/sub-02_ses-2_T1w.nii"))
    corrupt = os.path.join(root, "sub-03/anat/sub-03_T1w.nii.gz")
    save(brain, A, corrupt)
    with open(corrupt, "rb") as f:
        packed = f.read()
    with open(corrupt, "wb") as f:
        f.write(packed[: len(packed) // 3])
    # Not T1w, or not of this subject: never picked up.
    save(brain, A, os.path.join(root, "sub-01/anat/sub-01_T2w.nii.gz"))
    save(brain, A, os.path.join(root, "sub-01/anat/sub-09_T1w.nii.gz"))


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, fs in os.walk(folder) for f in fs)


def segmented(stderr):
    return re.findall(r"^\[input\]\s+(\S+)", stderr, re.M)


class Dataset(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korv_bids_")
        # Registered first, so a failing set-up leaves no folder either.
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ds = os.path.join(self.dir, "ds")
        self.der = os.path.join(self.dir, "derivatives", "korvane")
        make_dataset(self.ds)

    def test_dataset_rerun_and_repair(self):
        r = run(FAST + ["--bids", self.ds, "--out", self.der])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("sub-03/anat/sub-03_T1w.nii.gz failed: gzip decode failed (corrupt stream)", r.stderr)
        self.assertIn("1 of 4 images failed", r.stderr)
        good = ["sub-01/anat/sub-01", "sub-02/ses-1/anat/sub-02_ses-1", "sub-02/ses-2/anat/sub-02_ses-2"]
        figures = ["sub-01/figures/sub-01", "sub-02/figures/sub-02_ses-1", "sub-02/figures/sub-02_ses-2"]
        want = ["dataset_description.json", "dseg.tsv", "index.html", "volumes.tsv"]
        for g, fig in zip(good, figures):
            want += [g + "_dseg.json", g + "_dseg.nii.gz", g + "_desc-brain_mask.nii.gz", g + "_volumes.tsv",
                     fig + "_dseg.png"]
        # Exactly the finished files, no temporaries; of the corrupt subject
        # only the row that says it failed.
        want.append("sub-03/anat/sub-03_volumes.tsv")
        self.assertEqual(files_under(self.der), sorted(want))
        # Nor an empty folder for its picture.
        self.assertFalse(os.path.exists(os.path.join(self.der, "sub-03/figures")))

        rows = {row["image"]: row for row in read_tsv(os.path.join(self.der, "volumes.tsv"))}
        # The failed image keeps its row: status, the error's sentence, no volumes.
        failed = rows.pop("sub-03/anat/sub-03_T1w.nii.gz")
        self.assertEqual(failed["status"], "failed")
        self.assertEqual(failed["error"], "gzip decode failed (corrupt stream)")
        self.assertEqual([failed[c + "_ml"] for c in SPM] + [failed["intracranial_ml"], failed["brain_ml"]],
                         [""] * 8)
        self.assertEqual({row["status"] for row in rows.values()}, {"ok"})
        self.assertRegex(r.stderr, r"volumes.tsv: 4 images, 1 flagged, 1 failed")
        model_sha = sha256(REFERENCE)
        for g, image in zip(good, ["sub-01/anat/sub-01_T1w.nii.gz", "sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz",
                                   "sub-02/ses-2/anat/sub-02_ses-2_T1w.nii"]):
            src = nib.load(os.path.join(self.ds, image))
            dseg = nib.load(os.path.join(self.der, g + "_dseg.nii.gz"))
            self.assertEqual(dseg.shape, src.shape)
            np.testing.assert_array_equal(dseg.affine, src.affine)
            self.assertEqual(dseg.get_data_dtype(), np.uint8)
            labels = np.asarray(dseg.dataobj)
            self.assertLessEqual(labels.max(), 5)
            # The brain mask: uint8 on the input's grid, 1 where the labels
            # are grey or white matter or CSF.
            mask = nib.load(os.path.join(self.der, g + "_desc-brain_mask.nii.gz"))
            self.assertEqual(mask.get_data_dtype(), np.uint8)
            np.testing.assert_array_equal(mask.affine, src.affine)
            np.testing.assert_array_equal(np.asarray(mask.dataobj), np.isin(labels, (1, 2, 3)).astype(np.uint8))
            # Volumes against the label file as nibabel reads it.
            voxel_ml = abs(np.linalg.det(src.affine[:3, :3])) / 1000.0
            ml = np.bincount(labels.ravel(), minlength=6)[:6] * voxel_ml
            row = rows[image]
            np.testing.assert_allclose([float(row[c + "_ml"]) for c in SPM], ml, atol=1e-3)
            self.assertAlmostEqual(float(row["intracranial_ml"]), ml[1:4].sum(), places=2)
            self.assertAlmostEqual(float(row["brain_ml"]), ml[1:3].sum(), places=2)
            # Background is 0, as viewers and BIDS tools take it: the corner
            # of the stripped brain's grid is air.
            self.assertEqual(labels[0, 0, 0], 0)
            # Provenance against hashlib.
            with open(os.path.join(self.der, g + "_dseg.json")) as f:
                side = json.load(f)
            self.assertEqual(side["Input"]["SHA256"], sha256(os.path.join(self.ds, image)))
            self.assertEqual(side["Sources"], ["bids:raw:" + image])
            self.assertEqual([m["SHA256"] for m in side["Models"]], [model_sha])
            self.assertEqual(side["GeneratedBy"]["Version"], "v0.2.0")
            self.assertEqual(side["Options"]["Classes"], "spm")
            self.assertEqual(side["Options"]["Spacing"], 3)
            self.assertEqual(side["Options"]["Patch"], [64, 64, 64])
            self.assertRegex(side["Started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
            self.assertGreaterEqual(side["DurationSeconds"], 0)

        # The same labels as korvane-seg on the file alone.
        plain = os.path.join(self.dir, "plain.nii.gz")
        r0 = run(FAST + [os.path.join(self.ds, "sub-01/anat/sub-01_T1w.nii.gz"), "-o", plain, "--quiet"])
        self.assertEqual(r0.returncode, 0, r0.stderr)
        np.testing.assert_array_equal(np.asarray(nib.load(os.path.join(self.der, good[0] + "_dseg.nii.gz")).dataobj),
                                      np.asarray(nib.load(plain).dataobj))
        # The mirror-stored copy has the same canonical image, so the same labels.
        a = np.asarray(nib.load(os.path.join(self.der, good[0] + "_dseg.nii.gz")).dataobj)
        b = np.asarray(nib.load(os.path.join(self.der, good[2] + "_dseg.nii.gz")).dataobj)
        np.testing.assert_array_equal(b, a[::-1])
        # The skull-stripped brain is plausible; the head with its skull is not.
        self.assertEqual(rows["sub-01/anat/sub-01_T1w.nii.gz"]["flags"], "")
        self.assertIn("brain_volume", rows["sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz"]["flags"].split(","))
        self.assertIn("sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz flagged: brain volume", r.stderr)
        self.assertEqual(rows["sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz"]["session_id"], "ses-1")
        self.assertEqual(rows["sub-01/anat/sub-01_T1w.nii.gz"]["session_id"], "n/a")

        with open(os.path.join(self.der, "dataset_description.json")) as f:
            desc = json.load(f)
        self.assertEqual(desc["DatasetType"], "derivative")
        self.assertEqual(desc["GeneratedBy"][0]["Name"], "korvane")
        self.assertEqual(desc["DatasetLinks"]["raw"], "file://" + os.path.realpath(self.ds))
        legend = read_tsv(os.path.join(self.der, "dseg.tsv"))
        self.assertEqual([(l["index"], l["abbreviation"]) for l in legend],
                         [("0", "BG"), ("1", "GM"), ("2", "WM"), ("3", "CSF"), ("4", "BONE"), ("5", "ST")])
        with open(os.path.join(self.der, "index.html")) as f:
            html = f.read()
        pictures = re.findall(r'<img src="([^"]+)"', html)
        self.assertEqual(len(pictures), 3)
        self.assertEqual(pictures[0], "sub-02/figures/sub-02_ses-1_dseg.png")  # flagged first
        self.assertIn("4 images, 1 failed, 1 flagged", html)
        # The failed image comes before every picture, with its reason.
        self.assertLess(html.index("failed: gzip decode failed (corrupt stream)"), html.index("<img"))

        # Assembled again from the row files alone (a cluster's last step),
        # the failure is still there.
        os.remove(os.path.join(self.der, "volumes.tsv"))
        r = run(FAST + ["--bids", self.ds, "--out", self.der, "--report-only"])
        self.assertIn("sub-03/anat/sub-03_T1w.nii.gz failed: gzip decode failed (corrupt stream)", r.stderr)
        # A table with a failed image is no success.
        self.assertEqual(r.returncode, 1, r.stderr)
        again = {row["image"]: row for row in read_tsv(os.path.join(self.der, "volumes.tsv"))}
        self.assertEqual(again["sub-03/anat/sub-03_T1w.nii.gz"]["status"], "failed")
        self.assertEqual(len(again), 4)
        for p in pictures:
            self.assertTrue(os.path.isfile(os.path.join(self.der, p)), p)

        # Nor is a run whose own images are all done while the table still
        # holds an earlier failure.
        r = run(FAST + ["--bids", self.ds, "--out", self.der, "sub-01/anat/sub-01_T1w.nii.gz"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(segmented(r.stderr), [])
        self.assertIn("1 image of the study table failed in earlier runs", r.stderr)

        # A rerun skips what is done and retries the corrupt image only.
        before = os.stat(os.path.join(self.der, good[0] + "_dseg.nii.gz")).st_mtime_ns
        r = run(FAST + ["--bids", self.ds, "--out", self.der])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(segmented(r.stderr), ["sub-03/anat/sub-03_T1w.nii.gz"])
        self.assertEqual(os.stat(os.path.join(self.der, good[0] + "_dseg.nii.gz")).st_mtime_ns, before)

        # Repaired, it is the one image segmented; the table then has all four.
        shutil.copy(os.path.join(self.ds, "sub-01/anat/sub-01_T1w.nii.gz"),
                    os.path.join(self.ds, "sub-03/anat/sub-03_T1w.nii.gz"))
        r = run(FAST + ["--bids", self.ds, "--out", self.der, "--list"])
        self.assertEqual(r.stdout, "sub-03/anat/sub-03_T1w.nii.gz\n")
        r = run(FAST + ["--bids", self.ds, "--out", self.der])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(segmented(r.stderr), ["sub-03/anat/sub-03_T1w.nii.gz"])
        self.assertEqual(len(read_tsv(os.path.join(self.der, "volumes.tsv"))), 4)
        r = run(FAST + ["--bids", self.ds, "--out", self.der, "--report-only"])
        self.assertEqual(r.returncode, 0, r.stderr)

        # What decides the voxels makes an image stale; threads and console do not.
        cases = [
            (["--threads", "1", "--quiet"], ""),
            (["--spacing", "4"], "all"),
            (["--participant-label", "02", "--session", "2"], ""),
            (["--participant-label", "sub-02", "--session", "ses-2", "--force"],
             "sub-02/ses-2/anat/sub-02_ses-2_T1w.nii\n"),
        ]
        for extra, listed in cases:
            with self.subTest(extra=extra):
                r = run(FAST + ["--bids", self.ds, "--out", self.der, "--list"] + extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                if listed == "all":
                    self.assertEqual(len(r.stdout.splitlines()), 4)
                else:
                    self.assertEqual(r.stdout, listed)
        # A changed input (same voxels, other storage) is stale too.
        data, A = at_3mm(BRAIN)
        save(data.astype(np.float32), A, os.path.join(self.ds, "sub-01/anat/sub-01_T1w.nii.gz"))
        r = run(FAST + ["--bids", self.ds, "--out", self.der, "--list"])
        self.assertEqual(r.stdout, "sub-01/anat/sub-01_T1w.nii.gz\n")

    def test_input_checks(self):
        """Images the networks were not made for: a warning naming the image,
        a flag and its measured values in the table. (The contrast check
        needs labels that follow the anatomy; the test models label by
        intensity, so it is tested on ch2bet's own tissues in study_unit_test.)"""
        ds, der = os.path.join(self.dir, "checks"), os.path.join(self.dir, "checks-der")
        src = nib.load(BRAIN)
        full = np.asarray(src.dataobj).astype(np.int16)
        brain, A = at_3mm(BRAIN)
        A2 = src.affine.copy()
        A2[:3, :3] *= 2
        A2[:3, 3] += src.affine[:3, :3] @ [58, 68, 66]  # the cut's first voxel
        T = src.affine.copy()
        T[:3, 2] *= 5
        cases = [
            # name, voxels, affine, input flags, the [warn] line
            ("whole", brain, A, set(), None),
            # 33 x 41 x 25 voxels of 2 mm from the middle of the brain.
            ("cut", full[58:124:2, 68:150:2, 66:116:2], A2, {"small_fov"},
             "the non-zero field of view is 66 x 82 x 50 mm, below 100 mm along 3 axes: too small for a whole brain"),
            # 1 mm in plane, 5 mm slices.
            ("thick", full[:, :, ::5], T, {"anisotropic"},
             "voxels of 1.00 x 1.00 x 5.00 mm: the largest edge is 5.0 times the smallest (above 3) or above 4 mm"),
        ]
        for name, data, affine, _, _ in cases:
            save(data, affine, os.path.join(ds, "sub-%s/anat/sub-%s_T1w.nii.gz" % (name, name)))
        r = run(FAST + ["--bids", ds, "--out", der])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {row["participant_id"]: row for row in read_tsv(os.path.join(der, "volumes.tsv"))}
        input_codes = {"small_fov", "anisotropic", "not_t1_contrast"}
        for name, _, _, flags, warning in cases:
            with self.subTest(image=name):
                row = rows["sub-" + name]
                self.assertEqual(set(row["flags"].split(",")) & input_codes, flags)
                if warning:
                    # Once, naming the image, and in the table's notes.
                    self.assertEqual(r.stderr.count(warning), 1, r.stderr)
                    self.assertIn("[warn]     sub-%s/anat/sub-%s_T1w.nii.gz flagged: %s\n" % (name, name, warning),
                                  r.stderr)
                    self.assertIn(warning, row["flag_notes"].split("; "))
        # The cut's box as nibabel sees it.
        cut = np.asarray(nib.load(os.path.join(ds, "sub-cut/anat/sub-cut_T1w.nii.gz")).dataobj)
        nz = np.argwhere(cut != 0)
        np.testing.assert_array_equal((nz.max(0) - nz.min(0) + 1) * 2, [66, 82, 50])

    def test_probability_maps(self):
        image = "sub-01/anat/sub-01_T1w.nii.gz"
        maps_run = FAST + ["--bids", self.ds, "--out", self.der, "--tpm", "--tpm-t", "2", image]
        r = run(maps_run + ["--tpm-float"])
        self.assertEqual(r.returncode, 0, r.stderr)
        stem = os.path.join(self.der, "sub-01/anat/sub-01")
        src = nib.load(os.path.join(self.ds, "sub-01/anat/sub-01_T1w.nii.gz"))
        maps = []
        for abbreviation in ["BG", "GM", "WM", "CSF", "BONE", "ST"]:
            img = nib.load("%s_label-%s_probseg.nii.gz" % (stem, abbreviation))
            self.assertEqual(img.shape, src.shape)
            np.testing.assert_array_equal(img.affine, src.affine)
            self.assertEqual(img.get_data_dtype(), np.float32)
            maps.append(np.asarray(img.dataobj, dtype=np.float64))
        maps = np.stack(maps, axis=-1)
        np.testing.assert_allclose(maps.sum(axis=-1), 1.0, atol=1e-5)
        # The labels and their volumes are those of a run without --tpm,
        # whatever the maps' temperature; the maps add their summed
        # probabilities as extra columns.
        plain = os.path.join(self.dir, "plain")
        r = run(FAST + ["--bids", self.ds, "--out", plain, "sub-01/anat/sub-01_T1w.nii.gz"])
        self.assertEqual(r.returncode, 0, r.stderr)
        labels = np.asarray(nib.load(stem + "_dseg.nii.gz").dataobj)
        np.testing.assert_array_equal(labels, np.asarray(nib.load(os.path.join(plain, "sub-01/anat/sub-01_dseg.nii.gz")).dataobj))
        row = read_tsv(os.path.join(self.der, "volumes.tsv"))[0]
        row_plain = read_tsv(os.path.join(plain, "volumes.tsv"))[0]
        for column in [c + "_ml" for c in SPM] + ["intracranial_ml", "brain_ml"]:
            self.assertEqual(row[column], row_plain[column], column)
        self.assertNotIn("gm_prob_ml", row_plain)
        voxel_ml = abs(np.linalg.det(src.affine[:3, :3])) / 1000.0
        np.testing.assert_allclose([float(row[c + "_ml"]) for c in SPM],
                                   np.bincount(labels.ravel(), minlength=6)[:6] * voxel_ml, atol=1e-3)
        np.testing.assert_allclose([float(row[c + "_prob_ml"]) for c in SPM], maps.sum(axis=(0, 1, 2)) * voxel_ml,
                                   rtol=1e-5, atol=1e-3)
        self.assertEqual([os.path.basename(p) for p in files_under(os.path.join(self.der, "sub-01/anat"))
                          if p.startswith(".")], [])  # no scratch file left
        # The sidecar records the tile the networks ran with.
        with open(stem + "_dseg.json") as f:
            self.assertEqual(json.load(f)["Tile"], [64, 64, 64])
        # By default a study stores the maps in a byte each, SPM's storage
        # (round(p * 255), scale 1/255), read back as the probabilities: other
        # settings than the float run's, so the image is redone; asking for
        # --tpm-uint8 is the same settings.
        r = run(maps_run + ["--list"])
        self.assertEqual(r.stdout, image + "\n", r.stderr)
        r = run(maps_run)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(maps_run + ["--tpm-uint8", "--list"])
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)
        for k, abbreviation in enumerate(["BG", "GM", "WM", "CSF", "BONE", "ST"]):
            img = nib.load("%s_label-%s_probseg.nii.gz" % (stem, abbreviation))
            self.assertEqual(img.get_data_dtype(), np.uint8)
            self.assertAlmostEqual(float(img.dataobj.slope), 1 / 255, places=9)
            self.assertEqual(float(img.dataobj.inter), 0.0)
            self.assertLessEqual(np.abs(img.get_fdata() - maps[..., k]).max(), 1 / 510 + 1e-6, abbreviation)
        with open(stem + "_dseg.json") as f:
            self.assertTrue(json.load(f)["Options"]["TpmUint8"])
        # --tpm-float asks for the float maps again: redone, float32 as before.
        r = run(maps_run + ["--tpm-float", "--list"])
        self.assertEqual(r.stdout, image + "\n", r.stderr)
        r = run(maps_run + ["--tpm-float"])
        self.assertEqual(r.returncode, 0, r.stderr)
        for k, abbreviation in enumerate(["BG", "GM", "WM", "CSF", "BONE", "ST"]):
            img = nib.load("%s_label-%s_probseg.nii.gz" % (stem, abbreviation))
            self.assertEqual(img.get_data_dtype(), np.float32)
            np.testing.assert_array_equal(np.asarray(img.dataobj, dtype=np.float64), maps[..., k])
        with open(stem + "_dseg.json") as f:
            self.assertFalse(json.load(f)["Options"]["TpmUint8"])

    def test_model_class_maps_named_by_tissue(self):
        # The 18 model classes: the first of each tissue by its name, the
        # others by their tissue and class number, one map each, named as
        # dseg.tsv names them.
        der = os.path.join(self.dir, "classes18")
        r = run(FAST[:-2] + ["--bids", self.ds, "--out", der, "--tpm", "sub-01/anat/sub-01_T1w.nii.gz"])
        self.assertEqual(r.returncode, 0, r.stderr)
        names = ["BG", "GM", "WM", "CSF", "CSF4"] + ["GM%d" % k for k in range(5, 13)] + \
                ["BONE", "ST", "BONE15", "ST16", "GM17"]
        legend = read_tsv(os.path.join(der, "dseg.tsv"))
        self.assertEqual([l["abbreviation"] for l in legend], names)
        anat = os.path.join(der, "sub-01/anat")
        self.assertEqual(sorted(f for f in os.listdir(anat) if f.endswith("_probseg.nii.gz")),
                         sorted("sub-01_label-%s_probseg.nii.gz" % n for n in names))
        maps = np.stack([nib.load(os.path.join(anat, "sub-01_label-%s_probseg.nii.gz" % n)).get_fdata()
                         for n in names], axis=-1)
        self.assertEqual(nib.load(os.path.join(anat, "sub-01_label-GM9_probseg.nii.gz")).get_data_dtype(), np.uint8)
        # Each map is its class: the labels are the most probable class
        # (ties within a byte's rounding aside).
        labels = np.asarray(nib.load(os.path.join(anat, "sub-01_dseg.nii.gz")).dataobj)
        chosen = np.take_along_axis(maps, labels[..., None].astype(np.intp), axis=-1)[..., 0]
        self.assertLessEqual((maps.max(axis=-1) - chosen).max(), 1 / 255 + 1e-6)

    def test_estimate_only_estimates(self):
        # Sizing memory on a login node: the prediction of each image a run
        # would segment, the request for the largest, and nothing written.
        line = re.compile(r"^(\S+)  peak [\d.]+ [GM]B at patch \d+x\d+x\d+  request (\d+)M$")

        def estimate(extra=()):
            r = run(FAST + ["--bids", self.ds, "--out", self.der, "--estimate"] + list(extra))
            self.assertEqual(segmented(r.stderr), [], r.stderr)
            lines = r.stdout.splitlines()
            found = [line.match(l) for l in lines[:-1]]
            self.assertTrue(all(found), r.stdout)
            requests = [int(m.group(2)) for m in found]
            self.assertEqual(lines[-1], "request %dM" % max(requests))
            return r, [m.group(1) for m in found]

        r, images = estimate()
        self.assertEqual(r.returncode, 1, r.stderr)  # the corrupt file cannot be read
        self.assertIn("sub-03/anat/sub-03_T1w.nii.gz failed: gzip decode failed", r.stderr)
        self.assertEqual(images, ["sub-01/anat/sub-01_T1w.nii.gz", "sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz",
                                  "sub-02/ses-2/anat/sub-02_ses-2_T1w.nii"])
        self.assertFalse(os.path.exists(self.der))
        # Done images are not estimated (--force counts them again), and the
        # derivatives stay as they were.
        r = run(FAST + ["--bids", self.ds, "--out", self.der, "sub-01/anat/sub-01_T1w.nii.gz"])
        self.assertEqual(r.returncode, 0, r.stderr)
        before = {f: os.stat(os.path.join(self.der, f)).st_mtime_ns for f in files_under(self.der)}
        r, images = estimate(["sub-01/anat/sub-01_T1w.nii.gz", "sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz"])
        self.assertEqual((r.returncode, images), (0, ["sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz"]), r.stderr)
        r, images = estimate(["--force", "sub-01/anat/sub-01_T1w.nii.gz"])
        self.assertEqual((r.returncode, images), (0, ["sub-01/anat/sub-01_T1w.nii.gz"]), r.stderr)
        self.assertEqual({f: os.stat(os.path.join(self.der, f)).st_mtime_ns for f in files_under(self.der)}, before)

    def test_sidecar_records_the_spacing_the_model_declares(self):
        # bands18_1_5mm.onnx declares spacing_mm 1.5: without --spacing the
        # image runs at 1.5 mm and its sidecar says so; giving 1.5 is then
        # the same settings (nothing to redo), giving 3 is not.
        image = "sub-01/anat/sub-01_T1w.nii.gz"
        base = ["--models", os.path.join(MODELS, "bands18_1_5mm.onnx"), "--compute", "cpu", "--threads", "2",
                "--patch", "64,64,64", "--bids", self.ds, "--out", self.der, image]
        r = run(base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[spacing]  1.5 mm, declared by the model\n", r.stderr)
        with open(os.path.join(self.der, "sub-01/anat/sub-01_dseg.json")) as f:
            options = json.load(f)["Options"]
        self.assertEqual(options["Spacing"], 1.5)
        self.assertIsNone(options["MaxMemoryMiB"])  # the probe's share of this machine
        # 18 model classes: background is 0 in the file and the legend too.
        legend = read_tsv(os.path.join(self.der, "dseg.tsv"))
        self.assertEqual((legend[0]["index"], legend[0]["abbreviation"]), ("0", "BG"))
        self.assertEqual(len(legend), 18)
        self.assertEqual(np.asarray(nib.load(os.path.join(self.der, "sub-01/anat/sub-01_dseg.nii.gz")).dataobj)[0, 0, 0], 0)
        # A given budget may choose another tile: other settings, to redo.
        for extra, listed in (([], ""), (["--spacing", "1.5"], ""), (["--spacing", "3"], image + "\n"),
                              (["--max-memory", "4G"], image + "\n")):
            with self.subTest(extra=extra):
                r = run(base + ["--list"] + extra)
                self.assertEqual((r.returncode, r.stdout), (0, listed), r.stderr)

    def test_command_line_errors(self):
        cases = [
            (["--out", self.der, "x.nii"], "belong to a BIDS run"),
            (["--bids", self.ds], "--bids needs --out"),
            (["--bids", self.ds, "--out", self.der, "--upsample"], "derivatives keep the input's grid"),
            (["--bids", self.ds, "--out", self.der, "-o", "x.nii.gz"], "do not apply to --bids"),
            (["--bids", self.ds, "--out", self.der, "--participant-label"], "needs at least one label"),
            (["--bids", self.ds, "--out", self.der, "--report-only", "--force"], "--report-only runs alone"),
            (["--bids", self.ds, "--out", self.der, "--report-only", "--estimate"], "--report-only runs alone"),
            (["--bids", self.ds, "--out", self.der, "--list", "--estimate"], "--estimate and --list both only look"),
            (["--tpm", "--tpm-float", "x.nii"], "belong to a BIDS run"),
            (["--bids", self.ds, "--out", self.der, "--tpm-float"], "--tpm-float stores the maps of --tpm"),
            (["--bids", self.ds, "--out", self.der, "--tpm", "--tpm-float", "--tpm-uint8"],
             "--tpm-float and --tpm-uint8 conflict"),
            # Not an image of the dataset, or not of the chosen participants.
            (["--bids", self.ds, "--out", self.der, "sub-01/anat/sub-01_T2w.nii.gz"], "not a T1w image"),
            (["--bids", self.ds, "--out", self.der, "--participant-label", "02", "sub-01/anat/sub-01_T1w.nii.gz"],
             "not a T1w image"),
            # Labels that select nothing: every one named, with those there are.
            (["--bids", self.ds, "--out", self.der, "--participant-label", "07", "sub-08", "01", "08"],
             "--participant-label names no participant of %s: sub-07, sub-08 (known: sub-01, sub-02, sub-03)\n"
             % self.ds),
            (["--bids", self.ds, "--out", self.der, "--session", "3", "1", "--list"],
             "--session names no session of %s: ses-3 (known: ses-1, ses-2)\n" % self.ds),
            # sub-01 has no sessions: ses-1 is sub-02's.
            (["--bids", self.ds, "--out", self.der, "--participant-label", "01", "--session", "1"],
             "--session names no session of the selected participants: ses-1 (known: none)\n"),
            (["--bids", self.ds, "--out", self.der, "--participant-label", "07", "02", "--session", "3", "2"],
             "--participant-label names no participant of %s: sub-07 (known: sub-01, sub-02, sub-03); --session "
             "names no session of the selected participants: ses-3 (known: ses-1, ses-2)\n" % self.ds),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(FAST + args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.der))
        r = run(FAST + ["--bids", os.path.join(self.dir, "missing"), "--out", self.der])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("BIDS dataset folder not found", r.stderr)


def fifo(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)


def link(target, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def text_file(path, text="not a folder"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class Hostile(unittest.TestCase):
    """Layouts a dataset or output folder should not have. Each case: the
    sentence on the console, the exit status, the good subject sub-01
    segmented all the same, and nothing of the dataset changed."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korv_bids_hostile_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ds = os.path.join(self.dir, "ds")
        self.der = os.path.join(self.dir, "der")
        data, A = at_3mm(BRAIN)
        self.brain = (data, A)
        save(data, A, os.path.join(self.ds, "sub-01/anat/sub-01_T1w.nii.gz"))

    def dataset_digest(self):
        """Every regular file of the dataset with its SHA-256; special files
        and links by what they are, never opened."""
        seen = {}
        for d, dirs, files in os.walk(self.ds):
            for name in dirs + files:
                p = os.path.join(d, name)
                rel = os.path.relpath(p, self.ds)
                if os.path.islink(p):
                    seen[rel] = "link " + os.readlink(p)
                elif os.path.isfile(p):
                    seen[rel] = sha256(p)
                elif not os.path.isdir(p):
                    seen[rel] = "special"
        return seen

    def run_dataset(self, extra=()):
        # A hang (a pipe read as an image) ends here instead of at ctest's limit.
        return subprocess.run([SEG] + FAST + ["--bids", self.ds, "--out", self.der] + list(extra),
                              capture_output=True, text=True, timeout=300)

    def run_dataset_acting_at_input(self, act):
        """A run of the dataset that calls act(process, stderr so far) once
        it names its first image ("[input]"); its exit status and stderr."""
        with subprocess.Popen([SEG] + FAST + ["--bids", self.ds, "--out", self.der],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as p:
            err = ""
            for line in p.stderr:
                err += line
                if line.startswith("[input]"):
                    act(p, err)
                    break
            err += p.stderr.read()
            return p.wait(timeout=300), err

    def test_refused_inputs(self):
        cases = [
            # One stem twice: each would overwrite the other's outputs and
            # neither would ever count as done.
            ("same stem", lambda: (save(*self.brain, os.path.join(self.ds, "sub-20/anat/sub-20_T1w.nii")),
                                   save(*self.brain, os.path.join(self.ds, "sub-20/anat/sub-20_T1w.nii.gz"))),
             "sub-20/anat/sub-20_T1w.nii and sub-20/anat/sub-20_T1w.nii.gz would write the same outputs",
             ["sub-20"]),
            # Read before any check, both held up the whole run for ever.
            ("fifo", lambda: fifo(os.path.join(self.ds, "sub-05/anat/sub-05_T1w.nii.gz")),
             "sub-05/anat/sub-05_T1w.nii.gz is a named pipe, not a regular file", ["sub-05"]),
            ("device", lambda: link("/dev/zero", os.path.join(self.ds, "sub-05/anat/sub-05_T1w.nii.gz")),
             "sub-05/anat/sub-05_T1w.nii.gz is a device, not a regular file", ["sub-05"]),
            # Folders that cannot be listed were skipped with exit status 0.
            ("subject a dangling link", lambda: link(os.path.join(self.dir, "gone"), os.path.join(self.ds, "sub-06")),
             "sub-06 is a link to nothing, not a folder; its images are not segmented", ["sub-06"]),
            ("subject a file", lambda: text_file(os.path.join(self.ds, "sub-06")),
             "sub-06 is a file, not a folder", ["sub-06"]),
            ("anat a file", lambda: text_file(os.path.join(self.ds, "sub-07/anat")),
             "sub-07/anat cannot be read as a folder (a file: Not a directory)", ["sub-07"]),
            ("session a dangling link", lambda: (save(*self.brain, os.path.join(self.ds, "sub-08/ses-1/anat/sub-08_ses-1_T1w.nii.gz")),
                                                 link("nowhere", os.path.join(self.ds, "sub-08/ses-2"))),
             "sub-08/ses-2 is a link to nothing, not a folder", []),
        ]
        for name, make, message, absent in cases:
            with self.subTest(name):
                shutil.rmtree(self.der, ignore_errors=True)
                for entry in os.listdir(self.ds):
                    if entry != "sub-01":
                        p = os.path.join(self.ds, entry)
                        (shutil.rmtree if os.path.isdir(p) and not os.path.islink(p) else os.remove)(p)
                make()
                before = self.dataset_digest()
                r = self.run_dataset()
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.dataset_digest(), before)
                self.assertTrue(os.path.isfile(os.path.join(self.der, "sub-01/anat/sub-01_dseg.json")), r.stderr)
                rows = [row["image"] for row in read_tsv(os.path.join(self.der, "volumes.tsv"))]
                self.assertEqual(len(rows), len(set(rows)), rows)
                for sub in absent:
                    self.assertFalse(os.path.exists(os.path.join(self.der, sub)), sub)
                # A rerun has nothing left to do but still says what it refuses.
                r = self.run_dataset(["--list"])
                self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
                self.assertIn(message, r.stderr)

    def test_refused_outputs(self):
        victim = os.path.join(self.dir, "victim")
        dseg = "sub-01/anat/sub-01_dseg.nii.gz"
        t1w = os.path.join(self.ds, "sub-01/anat/sub-01_T1w.nii.gz")

        def hard_link():
            os.makedirs(os.path.join(self.der, "sub-01/anat"))
            os.link(t1w, os.path.join(self.der, dseg))

        cases = [
            # The raw dataset_description.json was replaced silently.
            ("out is the dataset", None, self.ds, 2, "is the dataset itself; choose a folder outside"),
            ("out inside the raw files", None, os.path.join(self.ds, "sub-01"), 2,
             "is inside the dataset's raw files"),
            # The subject's outputs went to the link's target.
            ("planted subject link", lambda: link(victim, os.path.join(self.der, "sub-01")), self.der, 1,
             "%s is a symbolic link inside the output folder" % os.path.join(self.der, "sub-01")),
            ("planted anat link", lambda: link(victim, os.path.join(self.der, "sub-01/anat")), self.der, 1,
             "%s is a symbolic link inside the output folder" % os.path.join(self.der, "sub-01/anat")),
            # The input was overwritten by its own labels.
            ("input linked as output", lambda: link(t1w, os.path.join(self.der, dseg)), self.der, 1,
             "%s is a symbolic link inside the output folder" % os.path.join(self.der, dseg)),
            ("input hard-linked as output", hard_link, self.der, 1,
             "output %s is an input of the dataset; refusing to overwrite it" % os.path.join(self.der, dseg)),
        ]
        for name, make, out, status, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.der, ignore_errors=True)
                shutil.rmtree(victim, ignore_errors=True)
                os.makedirs(victim)
                text_file(os.path.join(self.ds, "dataset_description.json"), '{"Name": "raw"}')
                if make:
                    make()
                before = self.dataset_digest()
                r = subprocess.run([SEG] + FAST + ["--bids", self.ds, "--out", out], capture_output=True, text=True,
                                   timeout=300)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.dataset_digest(), before)
                self.assertEqual(os.listdir(victim), [])

        # Under the dataset's derivatives/ folder is where BIDS puts results.
        inside = os.path.join(self.ds, "derivatives", "korvane")
        r = subprocess.run([SEG] + FAST + ["--bids", self.ds, "--out", inside], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(inside, dseg)))

    def test_hostile_file_names(self):
        # Any bytes but "/" and NUL may name a file: a terminal escape, "#"
        # and "%" (which end or garble a link), a tab and a newline (which
        # forge console lines), a byte that is not UTF-8 (invalid JSON).
        name = b"sub-01_acq-x#1%41\x1b[2J\t\n\xff_T1w.nii.gz"
        anat = os.path.join(self.ds, "sub-01/anat").encode()
        shutil.copy(os.path.join(anat, b"sub-01_T1w.nii.gz"), os.path.join(anat, name))
        r = subprocess.run([SEG] + FAST + ["--bids", self.ds, "--out", self.der], capture_output=True, timeout=300)
        err = r.stderr.decode("utf-8")  # strict: raw bytes of the name would fail here
        self.assertEqual(r.returncode, 0, err)
        self.assertNotIn("\x1b", err)
        self.assertIn("sub-01_acq-x#1%41\\x1b[2J\\x09\\x0a\\xff_T1w.nii.gz", err)
        for line in err.splitlines():
            self.assertRegex(line, r"^(\[|\s)", "a line forged by a file name")
        stem = b"sub-01_acq-x#1%41\x1b[2J\t\n\xff"
        with open(os.path.join(self.der.encode(), b"sub-01/anat/" + stem + b"_dseg.json"), "rb") as f:
            side = json.loads(f.read().decode("utf-8"))
        self.assertEqual(side["Input"]["SHA256"], sha256(os.path.join(anat, name)))
        self.assertEqual(side["Sources"], ["bids:raw:sub-01/anat/sub-01_acq-x#1%41\x1b[2J\t\n\ufffd_T1w.nii.gz"])
        # Every picture link of the page, read as a URL, leads to its file.
        with open(os.path.join(self.der, "index.html"), "rb") as f:
            html = f.read().decode("utf-8", "surrogateescape")
        links = re.findall(r'<img src="([^"]*)"', html)
        self.assertEqual(len(links), 2)
        for href in links:
            parts = urllib.parse.urlsplit(href)
            self.assertEqual((parts.scheme, parts.query, parts.fragment), ("", "", ""), href)
            path = urllib.parse.unquote_to_bytes(parts.path)
            self.assertTrue(os.path.isfile(os.path.join(self.der.encode(), path)), href)
        self.assertIn(b"sub-01/figures/" + stem + b"_dseg.png",
                      [urllib.parse.unquote_to_bytes(h) for h in links])
        # Its sidecar records the name as JSON can (U+FFFD for the byte that
        # is not UTF-8); a rerun still knows the image as done.
        r = subprocess.run([SEG] + FAST + ["--bids", self.ds, "--out", self.der], capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(b"[input]", r.stderr)

    def test_a_second_run_leaves_an_image_being_written_alone(self):
        # Another run holds sub-01's lock (as korvane-seg does, with its pid
        # in the file); sub-02 is free. The run does sub-02, then waits for
        # the holder and does sub-01 once it lets go without finishing it.
        save(*self.brain, os.path.join(self.ds, "sub-02/anat/sub-02_T1w.nii.gz"))
        lock = os.path.join(self.der, "sub-01/anat/.sub-01_dseg.lock")
        os.makedirs(os.path.dirname(lock))
        with open(lock, "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held.write("%d\n" % os.getpid())
            held.flush()
            with subprocess.Popen([SEG] + FAST + ["--bids", self.ds, "--out", self.der], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True) as p:
                err = ""
                for line in p.stderr:
                    err += line
                    if line.startswith("[wait]") and "waiting for the other" in line:
                        break
                self.assertIn("[wait]     sub-01/anat/sub-01_T1w.nii.gz  another korvane-seg run (pid %d) is writing "
                              "it; back to it after the other images" % os.getpid(), err)
                self.assertIn("[wait]     sub-01/anat/sub-01_T1w.nii.gz  waiting for the other korvane-seg run "
                              "(pid %d) to finish it" % os.getpid(), err)
                self.assertEqual(os.listdir(os.path.dirname(lock)), [".sub-01_dseg.lock"])
                self.assertTrue(os.path.isfile(os.path.join(self.der, "sub-02/anat/sub-02_dseg.json")))
                # Let go (as a run removes its lock file first), the image is
                # done by the waiting run and no lock file stays.
                os.remove(lock)
                fcntl.flock(held, fcntl.LOCK_UN)
                err += p.stderr.read()
                self.assertEqual(p.wait(timeout=300), 0, err)
        self.assertEqual(segmented(err), ["sub-02/anat/sub-02_T1w.nii.gz", "sub-01/anat/sub-01_T1w.nii.gz"])
        self.assertEqual([f for f in files_under(self.der) if f.endswith(".lock")], [])

    def test_two_identical_runs_at_once_share_the_work(self):
        # Both finished every image but exited 1, and the last table marked
        # the images the other run had been writing as failed.
        for sub in ("02", "03", "04"):
            save(*self.brain, os.path.join(self.ds, "sub-%s/anat/sub-%s_T1w.nii.gz" % (sub, sub)))
        args = [SEG] + FAST + ["--bids", self.ds, "--out", self.der]
        with subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as a, \
                subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as b:
            err_a, err_b = a.communicate(timeout=300)[1], b.communicate(timeout=300)[1]
            self.assertEqual((a.returncode, b.returncode), (0, 0), err_a + err_b)
        self.assertNotIn("[warn]", err_a + err_b)
        # Each image segmented once between them.
        self.assertEqual(sorted(segmented(err_a) + segmented(err_b)),
                         ["sub-%s/anat/sub-%s_T1w.nii.gz" % (s, s) for s in ("01", "02", "03", "04")])
        rows = read_tsv(os.path.join(self.der, "volumes.tsv"))
        self.assertEqual([(r["image"], r["status"]) for r in rows],
                         [("sub-%s/anat/sub-%s_T1w.nii.gz" % (s, s), "ok") for s in ("01", "02", "03", "04")])

    def test_what_is_planted_at_the_lock_name_is_left_alone(self):
        lock = os.path.join(self.der, "sub-01/anat/.sub-01_dseg.lock")
        victim = os.path.join(self.dir, "victim")
        cases = [
            # Truncated and given the run's pid: someone's file lost.
            ("hard link", lambda: os.link(victim, lock), "is a hard link to another file, not one korvane-seg made"),
            ("symbolic link", lambda: os.symlink(victim, lock), "cannot create the lock file %s" % lock),
            ("fifo", lambda: os.mkfifo(lock), "is not a regular file, not one korvane-seg made"),
        ]
        for name, plant, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.der, ignore_errors=True)
                os.makedirs(os.path.dirname(lock))
                text_file(victim, "someone's data")
                plant()
                r = self.run_dataset()
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                with open(victim) as f:
                    self.assertEqual(f.read(), "someone's data")
                self.assertTrue(os.path.lexists(lock))
                self.assertFalse(os.path.exists(os.path.join(self.der, "sub-01/anat/sub-01_dseg.nii.gz")))

    def test_a_folder_swapped_for_a_link_during_the_run_writes_nothing_through_it(self):
        # Links were refused when the image started, but the folders were
        # not held: another study's folder linked in while the networks ran
        # got its _dseg and sidecar overwritten, exit 0. The image at full
        # resolution keeps the run busy for about a second after it names
        # the image; the run is stopped there while the folder is swapped.
        src = nib.load(BRAIN)
        save(np.asarray(src.dataobj), src.affine, os.path.join(self.ds, "sub-01/anat/sub-01_T1w.nii.gz"))
        victim = os.path.join(self.dir, "victim")
        study = ["dataset_description.json", "dseg.tsv", "volumes.tsv", "index.html",
                 "sub-01/anat/sub-01_dseg.nii.gz", "sub-01/anat/sub-01_dseg.json",
                 "sub-01/anat/sub-01_desc-brain_mask.nii.gz", "sub-01/anat/sub-01_volumes.tsv",
                 "sub-01/figures/sub-01_dseg.png"]
        cases = [
            # (what is swapped, below --out; where the link leads in the other study)
            ("subject folder", "sub-01", "sub-01"),
            ("output folder itself", "", ""),
        ]
        for name, swapped, target in cases:
            with self.subTest(name):
                for d in (self.der, self.der + ".moved", victim):
                    if os.path.islink(d):
                        os.remove(d)
                    shutil.rmtree(d, ignore_errors=True)
                for f in study:
                    text_file(os.path.join(victim, f), "another study's " + f)
                before = {f: sha256(os.path.join(victim, f)) for f in files_under(victim)}
                def swap(p, err):
                    os.kill(p.pid, signal.SIGSTOP)
                    held = os.path.join(self.der, swapped).rstrip("/")
                    os.rename(held, held + ".moved")
                    os.symlink(os.path.join(victim, target), held)
                    os.kill(p.pid, signal.SIGCONT)
                status, err = self.run_dataset_acting_at_input(swap)
                self.assertEqual(status, 1, err)
                self.assertEqual({f: sha256(os.path.join(victim, f)) for f in files_under(victim)}, before, err)
                self.assertIn("sub-01/anat/sub-01_T1w.nii.gz failed: the output folder %s was moved or replaced"
                              % os.path.join(self.der, "sub-01/anat"), err)
                # What the run had written went to the folder it held, and
                # nothing of it passes for a result there either.
                moved = os.path.join(self.der, swapped).rstrip("/") + ".moved"
                self.assertFalse([f for f in files_under(moved) if f.endswith("_dseg.json")], err)

    def test_a_run_ended_by_a_signal_leaves_no_lock_and_no_temporary(self):
        # A run stopped by a time limit or Ctrl-C left the lock file of the
        # image it was writing behind. The full-resolution image keeps the
        # run busy after it names the image, with the lock held.
        src = nib.load(BRAIN)
        save(np.asarray(src.dataobj), src.affine, os.path.join(self.ds, "sub-01/anat/sub-01_T1w.nii.gz"))
        lock = os.path.join(self.der, "sub-01/anat/.sub-01_dseg.lock")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                shutil.rmtree(self.der, ignore_errors=True)
                def stop(p, err):
                    self.assertTrue(os.path.isfile(lock), err)
                    os.kill(p.pid, sig)
                status, err = self.run_dataset_acting_at_input(stop)
                self.assertEqual(status, -sig, err)
                self.assertEqual([f for f in files_under(self.der) if os.path.basename(f).startswith(".")], [], err)
                self.assertFalse(os.path.exists(os.path.join(self.der, "sub-01/anat/sub-01_dseg.json")), err)

    def test_outputs_changed_since_their_sidecar_are_redone(self):
        save(*at_3mm(HEAD), os.path.join(self.ds, "sub-02/anat/sub-02_T1w.nii.gz"))  # other labels
        r = self.run_dataset()
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.der, "sub-01/anat/sub-01_dseg.json")) as f:
            recorded = {o["Path"]: o["SHA256"] for o in json.load(f)["Outputs"]}
        self.assertEqual(sorted(recorded), ["sub-01/anat/sub-01_desc-brain_mask.nii.gz", "sub-01/anat/sub-01_dseg.nii.gz",
                                            "sub-01/anat/sub-01_volumes.tsv", "sub-01/figures/sub-01_dseg.png"])
        for rel, digest in recorded.items():
            self.assertEqual(sha256(os.path.join(self.der, rel)), digest, rel)

        dseg = os.path.join(self.der, "sub-01/anat/sub-01_dseg.nii.gz")
        other = os.path.join(self.der, "sub-02/anat/sub-02_dseg.nii.gz")
        blank = nib.Nifti1Image(np.zeros(nib.load(dseg).shape, np.uint8), nib.load(dseg).affine)
        cases = [
            ("emptied", lambda: open(dseg, "w").close()),
            ("another subject's labels", lambda: shutil.copy(other, dseg)),
            # Same size and a valid file: only the digest tells.
            ("relabelled", lambda: nib.save(blank, dseg)),
            ("picture replaced", lambda: shutil.copy(os.path.join(self.der, "sub-02/figures/sub-02_dseg.png"),
                                                     os.path.join(self.der, "sub-01/figures/sub-01_dseg.png"))),
            ("a pipe in its place", lambda: (os.remove(dseg), os.mkfifo(dseg))),
        ]
        for name, spoil in cases:
            with self.subTest(name):
                spoil()
                r = self.run_dataset(["--list"])
                self.assertEqual((r.returncode, r.stdout), (0, "sub-01/anat/sub-01_T1w.nii.gz\n"), r.stderr)
                r = self.run_dataset()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(segmented(r.stderr), ["sub-01/anat/sub-01_T1w.nii.gz"])
                self.assertEqual(self.run_dataset(["--list"]).stdout, "")

    def test_report_only_tables_what_the_sidecars_vouch_for(self):
        # --report-only tabled whatever it found: a hand-edited row went
        # into volumes.tsv, an emptied dseg was reported ok, and images
        # made with other models or spacings stood side by side unmarked.
        save(*self.brain, os.path.join(self.ds, "sub-02/anat/sub-02_T1w.nii.gz"))
        r = self.run_dataset()
        self.assertEqual(r.returncode, 0, r.stderr)
        clean = os.path.join(self.dir, "clean")
        shutil.copytree(self.der, clean, symlinks=True)
        anat = os.path.join(self.der, "sub-01/anat")
        dseg = os.path.join(anat, "sub-01_dseg.nii.gz")

        def edit_row():
            path = os.path.join(anat, "sub-01_volumes.tsv")
            rows = read_tsv(path)
            rows[0]["gm_ml"] = "9999.0000"
            with open(path, "w", newline="") as f:
                w = csv.DictWriter(f, fieldnames=list(rows[0]), delimiter="\t", lineterminator="\n")
                w.writeheader()
                w.writerows(rows)

        def relabel():
            img = nib.load(dseg)
            nib.save(nib.Nifti1Image(np.zeros(img.shape, np.uint8), img.affine), dseg)

        cases = [
            ("hand-edited row", edit_row, "sub-01/anat/sub-01_volumes.tsv is not what its sidecar recorded"),
            ("emptied dseg", lambda: open(dseg, "w").close(), "sub-01/anat/sub-01_dseg.nii.gz is not what its sidecar"),
            ("relabelled dseg", relabel, "sub-01/anat/sub-01_dseg.nii.gz is not what its sidecar"),
            ("picture gone", lambda: os.remove(os.path.join(self.der, "sub-01/figures/sub-01_dseg.png")),
             "sub-01/figures/sub-01_dseg.png is not what its sidecar"),
            ("sidecar not JSON", lambda: text_file(os.path.join(anat, "sub-01_dseg.json"), "{"),
             "its sidecar sub-01/anat/sub-01_dseg.json is not a record korvane-seg wrote"),
        ]
        for name, spoil, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.der)
                shutil.copytree(clean, self.der, symlinks=True)
                spoil()
                r = self.run_dataset(["--report-only"])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("sub-01/anat/sub-01_T1w.nii.gz failed: " + message, r.stderr)
                rows = {row["image"]: row for row in read_tsv(os.path.join(self.der, "volumes.tsv"))}
                self.assertEqual(rows["sub-01/anat/sub-01_T1w.nii.gz"]["status"], "failed")
                self.assertEqual(rows["sub-01/anat/sub-01_T1w.nii.gz"]["gm_ml"], "")
                self.assertEqual(rows["sub-02/anat/sub-02_T1w.nii.gz"]["status"], "ok")

        # Made otherwise: the rows stay, flagged, and the console says so.
        def other_models():
            path = os.path.join(self.der, "sub-02/anat/sub-02_dseg.json")
            with open(path) as f:
                fields = json.load(f)
            fields["Models"][0]["SHA256"] = "ab" * 32
            with open(path, "w") as f:
                json.dump(fields, f)

        cases = [
            ("other spacing", lambda: self.run_dataset(["--spacing", "4", "sub-02/anat/sub-02_T1w.nii.gz"]),
             "spacing 4 mm"),
            ("other models", other_models, "models abababababab"),
        ]
        for name, remake, shown in cases:
            with self.subTest(name):
                shutil.rmtree(self.der)
                shutil.copytree(clean, self.der, symlinks=True)
                remake()
                r = self.run_dataset(["--report-only"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("mixes images made with 2 different sets of models or voxel sizes", r.stderr)
                rows = {row["image"]: row for row in read_tsv(os.path.join(self.der, "volumes.tsv"))}
                self.assertEqual(rows["sub-01/anat/sub-01_T1w.nii.gz"]["flags"], "")
                self.assertIn("other_settings", rows["sub-02/anat/sub-02_T1w.nii.gz"]["flags"].split(","))
                self.assertIn(shown, rows["sub-02/anat/sub-02_T1w.nii.gz"]["flag_notes"])
                self.assertIn(shown, r.stderr)

    def test_sidecars_are_judged_by_their_fields(self):
        r = self.run_dataset()
        self.assertEqual(r.returncode, 0, r.stderr)
        sidecar = os.path.join(self.der, "sub-01/anat/sub-01_dseg.json")
        image = "sub-01/anat/sub-01_T1w.nii.gz"

        def zeroed_outputs(fields):
            return dict(fields, Outputs=[dict(o, SHA256="0" * 64) for o in fields["Outputs"]])

        # Each row rewrites the sidecar the last run left: (text, fields) -> new text.
        cases = [
            # What another tool may make of it: the same fields, still done.
            ("re-indented, keys sorted", lambda text, fields: json.dumps(fields, indent=4, sort_keys=True), True),
            ("on one line", lambda text, fields: json.dumps(fields, separators=(",", ":")), True),
            # Not a record of this run: redone, not a crash.
            ("truncated", lambda text, fields: text[: len(text) // 2], False),
            ("empty", lambda text, fields: "", False),
            ("not an object", lambda text, fields: json.dumps([fields]), False),
            ("no outputs", lambda text, fields: json.dumps({k: v for k, v in fields.items() if k != "Outputs"}),
             False),
            ("digest as a number", lambda text, fields: json.dumps(dict(fields, SettingsSHA256=0)), False),
            ("other settings", lambda text, fields: json.dumps(dict(fields, SettingsSHA256="0" * 64)), False),
            ("outputs recorded otherwise", lambda text, fields: json.dumps(zeroed_outputs(fields)), False),
        ]
        for name, rewrite, done in cases:
            with self.subTest(name):
                with open(sidecar) as f:
                    text = f.read()
                with open(sidecar, "w") as f:
                    f.write(rewrite(text, json.loads(text)))
                r = self.run_dataset(["--list"])
                self.assertEqual((r.returncode, r.stdout), (0, "" if done else image + "\n"), r.stderr)
                r = self.run_dataset()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(segmented(r.stderr), [] if done else [image])
                self.assertEqual(self.run_dataset(["--list"]).stdout, "")

    def test_unreadable_subject_folder(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every folder whatever its mode; test_refused_inputs covers a subject "
                          "folder that is a dangling link or a file instead")
        save(*self.brain, os.path.join(self.ds, "sub-09/anat/sub-09_T1w.nii.gz"))
        os.chmod(os.path.join(self.ds, "sub-09"), 0)
        self.addCleanup(os.chmod, os.path.join(self.ds, "sub-09"), 0o755)
        r = self.run_dataset()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("sub-09 cannot be read as a folder", r.stderr)

    def test_a_refused_image_named_on_the_command_line_gets_its_reason(self):
        fifo(os.path.join(self.ds, "sub-05/anat/sub-05_T1w.nii.gz"))
        r = self.run_dataset(["sub-05/anat/sub-05_T1w.nii.gz", "sub-01/anat/sub-01_T1w.nii.gz"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("is a named pipe", r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.der, "sub-01/anat/sub-01_dseg.json")))

    def test_a_dataset_without_images_says_so(self):
        for name, labels, message in [
            ("empty", [], "no T1w images in %s (sub-*/[ses-*/]anat/sub-*_T1w.nii[.gz])"),
            ("a participant without images", ["--participant-label", "04"],
             "no T1w images in %s for the selected participants and sessions"),
        ]:
            with self.subTest(name):
                if name == "empty":
                    shutil.rmtree(os.path.join(self.ds, "sub-01"))
                    text_file(os.path.join(self.ds, "dataset_description.json"), "{}")
                else:
                    os.makedirs(os.path.join(self.ds, "sub-04/anat"))
                r = self.run_dataset(labels)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message % self.ds, r.stderr)
                self.assertFalse(os.path.exists(self.der))


def read_png(path):
    """Pixels of an 8-bit RGB PNG by the format's own rules: chunk CRCs by
    zlib.crc32, IDAT through zlib, filter type 0 on every row."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "signature"
    pos, chunks = 8, []
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        (crc,) = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])
        assert crc == zlib.crc32(kind + body), "CRC of %s" % kind
        chunks.append((kind, body))
        pos += 12 + n
    assert [k for k, _ in chunks][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    w, h, depth, colour, comp, filt, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, comp, filt, interlace) == (8, 2, 0, 0, 0)
    raw = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
    rows = np.frombuffer(raw, np.uint8).reshape(h, 1 + 3 * w)
    assert (rows[:, 0] == 0).all(), "filter types"
    return rows[:, 1:].reshape(h, w, 3)


BACKDROP = np.array([16, 16, 16])
TITLE_ROWS = 34  # margin and title line; the rest must not depend on the file's name


def panels(px):
    """The slice panels, in reading order (top, bottom, left, right): the
    solid rectangles of pixels other than the backdrop. Text, swatches and
    the scale bar are not solid, or too small."""
    from scipy import ndimage
    mask = (px != BACKDROP).any(axis=2)
    found = []
    for rows, cols in ndimage.find_objects(ndimage.label(mask)[0]):
        if mask[rows, cols].size >= 400 and mask[rows, cols].all():
            found.append((rows.start, rows.stop, cols.start, cols.stop))
    return sorted(found)


class Pictures(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korv_bids_png_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_png_decodes_with_independent_readers(self):
        ds, der = os.path.join(self.dir, "ds"), os.path.join(self.dir, "der")
        data, A = at_3mm(BRAIN)
        save(data, A, os.path.join(ds, "sub-01/anat/sub-01_T1w.nii.gz"))
        r = run(FAST + ["--bids", ds, "--out", der])
        self.assertEqual(r.returncode, 0, r.stderr)
        path = os.path.join(der, "sub-01/figures/sub-01_dseg.png")
        px = read_png(path)
        try:
            from PIL import Image
        except ImportError:
            Image = None
        if Image is not None:
            np.testing.assert_array_equal(np.asarray(Image.open(path).convert("RGB")), px)
        # Each class present in the labels has its legend swatch, in the
        # colour dseg.tsv gives it; absent classes have none.
        labels = np.asarray(nib.load(os.path.join(der, "sub-01/anat/sub-01_dseg.nii.gz")).dataobj)
        colours = {int(l["index"]): l["color"] for l in read_tsv(os.path.join(der, "dseg.tsv"))}
        flat = {tuple(p) for p in px.reshape(-1, 3)}
        for k in range(1, 6):  # 0 is background, never painted
            rgb = tuple(int(colours[k][i:i + 2], 16) for i in (1, 3, 5))
            self.assertEqual(rgb in flat, bool((labels == k).any()), "class %d colour %s" % (k, colours[k]))
        # Three views of three slices, each as the image and its labels,
        # one pixel size for all: a picture far larger than the 632 x 358
        # of three bare slices.
        self.assertEqual(len(panels(px)), 18)
        self.assertGreater(px.shape[1], 1000)
        self.assertGreater(px.shape[0], 500)

    def test_phantom_corner_in_every_storage_order(self):
        # A dim ball with a bright block at the subject's right, anterior,
        # superior corner. threshold2 labels what is above the mean: the
        # block. Every slice must show it in its upper right corner (right,
        # superior or anterior up, anterior to the right in the sagittal
        # slice), and the pictures of one image stored three ways must be
        # the same.
        n = 24
        z, y, x = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
        ras = np.where((x - 12) ** 2 + (y - 12) ** 2 + (z - 12) ** 2 <= 121, 10, 0).astype(np.int16)
        ras = ras.transpose(2, 1, 0)  # now indexed [x, y, z] as NIfTI stores it
        ras[14:20, 14:20, 14:20] = 1000  # bright enough to lift the mean above the ball
        A = np.diag([2.0, 2.0, 2.0, 1.0])
        A[:3, 3] = [-23, -23, -23]
        ds = os.path.join(self.dir, "ds")
        save(ras, A, os.path.join(ds, "sub-ras/anat/sub-ras_T1w.nii.gz"))
        # x and y reversed (LPS storage).
        F = A.copy()
        F[:3, :2] = -A[:3, :2]
        F[:3, 3] = A[:3, 3] + A[:3, 0] * (n - 1) + A[:3, 1] * (n - 1)
        save(ras[::-1, ::-1, :].copy(), F, os.path.join(ds, "sub-lps/anat/sub-lps_T1w.nii.gz"))
        # Axes stored as (z, x, y).
        P = A[:, [2, 0, 1, 3]]
        save(ras.transpose(2, 0, 1).copy(), P, os.path.join(ds, "sub-zxy/anat/sub-zxy_T1w.nii.gz"))
        der = os.path.join(self.dir, "der")
        r = run(["--models", THRESHOLD, "--classes", "2", "--compute", "cpu", "--threads", "2", "--spacing", "2",
                 "--patch", "32,32,32", "--bids", ds, "--out", der, "--quiet"])
        self.assertEqual(r.returncode, 0, r.stderr)
        if os.environ.get("KORVANE_BIDS_KEEP"):
            shutil.copytree(der, os.environ["KORVANE_BIDS_KEEP"], dirs_exist_ok=True)
        pictures = {s: read_png(os.path.join(der, "sub-%s/figures/sub-%s_dseg.png" % (s, s)))
                    for s in ("ras", "lps", "zxy")}
        for s in ("lps", "zxy"):
            np.testing.assert_array_equal(pictures[s][TITLE_ROWS:], pictures["ras"][TITLE_ROWS:], s)
        px = pictures["ras"].astype(int)
        # The block: white anatomy under the grey-matter tint.
        tinted = (px[..., 0] > 200) & (px[..., 2] < 170) & (px[..., 0] - px[..., 2] > 60)
        found = panels(pictures["ras"])
        self.assertEqual(len(found), 18)
        for i, (top, bottom, left, right) in enumerate(found):
            name = "%s slice %d, %s" % (("axial", "coronal", "sagittal")[i // 6], (i % 6) // 2,
                                        ("image", "labels")[i % 2])
            ys, xs = np.nonzero(tinted[top:bottom, left:right])
            if i % 2 == 0:
                self.assertEqual(len(xs), 0, name + ": the image panel has no labels")
                continue
            # Slices at 30, 50 and 70 % of the brain (the block) all cut it.
            self.assertGreater(len(xs), 50, name)
            self.assertGreater(xs.min(), (right - left) / 2, name + ": block right of the middle")
            self.assertLess(ys.max(), (bottom - top) / 2, name + ": block above the middle")

    def test_index_in_a_browser(self):
        browser = shutil.which("chromium") or shutil.which("chromium-browser")
        if browser is None:
            self.skipTest("chromium is not installed (scripts/setup.sh --tests installs it)")
        ds, der = os.path.join(self.dir, "ds"), os.path.join(self.dir, "der")
        brain, A = at_3mm(BRAIN)
        head, H = at_3mm(HEAD)
        save(brain, A, os.path.join(ds, "sub-01/anat/sub-01_T1w.nii.gz"))
        save(head, H, os.path.join(ds, "sub-02/anat/sub-02_T1w.nii.gz"))
        r = run(FAST + ["--bids", ds, "--out", der, "--quiet"])
        self.assertEqual(r.returncode, 0, r.stderr)
        shot = os.environ.get("KORVANE_BIDS_SCREENSHOT") or os.path.join(self.dir, "index.png")
        profile = os.path.join(self.dir, "profile")
        b = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                            "--user-data-dir=" + profile, "--window-size=900,1400", "--screenshot=" + shot,
                            "file://" + os.path.join(der, "index.html")],
                           capture_output=True, text=True, timeout=180)
        self.assertEqual(b.returncode, 0, b.stderr)
        from PIL import Image
        px = np.asarray(Image.open(shot).convert("RGB")).astype(int)
        # The pictures were loaded by their relative paths: the tissue colours
        # of the QC PNGs are on the page, and so is the red frame of the
        # flagged subject.
        legend_gm = (px[..., 0] == 230) & (px[..., 1] == 159) & (px[..., 2] == 0)
        self.assertGreater(legend_gm.sum(), 50)
        frame = (px[..., 0] == 0xc0) & (px[..., 1] == 0x39) & (px[..., 2] == 0x2b)
        self.assertGreater(frame.sum(), 100)
        # Flagged first: the red frame starts above the green "no flags".
        ok = (abs(px[..., 0] - 0x1e) < 40) & (abs(px[..., 1] - 0x7d) < 40) & (abs(px[..., 2] - 0x32) < 40)
        if ok.any():
            self.assertLess(np.nonzero(frame)[0].min(), np.nonzero(ok)[0].min())


if __name__ == "__main__":
    import sys
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
