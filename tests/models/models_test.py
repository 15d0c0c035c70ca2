#!/usr/bin/python3
"""The networks shipped in models/, through korvane-seg.

Contract: each file is an ONNX model korvane can run: input [1, 1, z, y, x]
float with free spatial extents, output [1, 18, z, y, x], a spatial_multiple
that divides the default patch, at most 10 MB; on a real head the twelve
unused channels take no probability anywhere.
StandIn: with no --models, the shipped ensemble answers when no weights
server is configured and the published default is not cached, and only then
(and --help names whichever a run would use);
it is found next to the binary (a copied binary finds the models beside its
copy) or through KORVANE_MODELS_DIR.
Brain: the shipped ensemble on Colin27, skull-stripped (ch2bet) and whole
head (ch2), at default settings: plausible tissue volumes, agreement with a
three-class k-means of the brain, brain tissue inside the brain and bone or
soft tissue outside it.
Refinement: the refined labels of ch2bet at one and at three threads, and
(with KORVANE_BASELINE_SEG) against another build of korvane-seg.

Environment: KORVANE_SEG (the program), KORVANE_SHIPPED (the models/ folder).
"""
import csv
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import nibabel as nib
import numpy as np
import onnx
from scipy import ndimage

SEG = os.environ.get("KORVANE_SEG", "")
SHIPPED = os.environ.get("KORVANE_SHIPPED", "")
TEMPLATES = "/usr/share/mricron/templates"
BRAIN = os.path.join(TEMPLATES, "ch2bet.nii.gz")
HEAD = os.path.join(TEMPLATES, "ch2.nii.gz")
USED = (0, 1, 2, 3, 13, 14)
GM, WM, CSF, BONE, SOFT = 1, 2, 3, 13, 14


# How the contrast check's sentences end, whichever of its tests spoke.
CONTRAST_WARNING = "(a FLAIR, T2 or PD image?)"


def shipped_models():
    return sorted(glob.glob(os.path.join(SHIPPED, "*.onnx")))


def clean_env(**extra):
    """No weights server, an empty cache of our own, no models override."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("KORVANE_WEIGHTS_BASE_URL", "KORVANE_MODELS_DIR", "KORVANE_CACHE_DIR")}
    env.update(extra)
    return env


def run(args, env, cwd=None):
    return subprocess.run([SEG] + args, env=env, cwd=cwd, capture_output=True, text=True, timeout=1200)


# Column stems of the volume table for the model classes that have a tissue;
# the others are "class_K".
TISSUE_COLUMNS = {"background": 0, "gm": GM, "wm": WM, "csf": CSF, "bone": BONE, "soft_tissue": SOFT}


def volumes(csv_path):
    """Millilitres per model class from korvane-seg's volume table."""
    with open(csv_path) as f:
        row = list(csv.DictReader(f))[0]
    out = {}
    for k, v in row.items():
        stem = k[:-len("_ml")] if k.endswith("_ml") else None
        if stem in TISSUE_COLUMNS:
            out[TISSUE_COLUMNS[stem]] = float(v)
        elif stem and stem.startswith("class_"):
            out[int(stem[len("class_"):])] = float(v)
    return out


def kmeans3(values):
    c = np.percentile(values, [15, 50, 85]).astype(np.float64)
    for _ in range(40):
        a = np.argmin(np.abs(values[:, None] - c[None]), 1)
        c = np.array([values[a == k].mean() for k in range(3)])
    return np.argmin(np.abs(values[:, None] - c[None]), 1)


def dice(a, b):
    return 2.0 * np.logical_and(a, b).sum() / max(a.sum() + b.sum(), 1)


@unittest.skipUnless(SEG and shipped_models(), "needs korvane-seg and the shipped models")
class Contract(unittest.TestCase):
    def test_files_keep_the_engine_contract(self):
        models = shipped_models()
        self.assertGreaterEqual(len(models), 2, "an ensemble of at least two folds ships")
        spacings = set()
        for path in models:
            with self.subTest(model=os.path.basename(path)):
                self.assertLessEqual(os.path.getsize(path), 10 * 1024 * 1024)
                m = onnx.load(path)
                onnx.checker.check_model(m)
                (inp,), (out,) = m.graph.input, m.graph.output
                self.assertEqual(inp.type.tensor_type.elem_type, onnx.TensorProto.FLOAT)
                dims = lambda v: [d.dim_value if d.HasField("dim_value") else None
                                  for d in v.type.tensor_type.shape.dim]
                self.assertEqual(dims(inp), [1, 1, None, None, None])
                self.assertEqual(dims(out), [1, 18, None, None, None])
                meta = {p.key: p.value for p in m.metadata_props}
                multiple = int(meta["spatial_multiple"])
                self.assertTrue(multiple > 0 and all(p % multiple == 0 for p in (256, 256, 192)))
                spacings.add(float(meta["spacing_mm"]))
        # A call adopts the spacing its models declare only when they agree.
        self.assertEqual(len(spacings), 1, spacings)
        self.assertTrue(0.5 <= spacings.pop() <= 2.0)

    def test_unused_channels_take_no_probability(self):
        # A whole head, coarse voxels: every kind of tissue is in the image.
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "tpm.nii.gz")
            r = run(["--models", ",".join(shipped_models()), "--tpm", "--spacing", "3", "--quiet", HEAD,
                     "-o", out], clean_env())
            self.assertEqual(r.returncode, 0, r.stderr)
            tpm = np.asarray(nib.load(out).dataobj, dtype=np.float32)
            self.assertEqual(tpm.shape[3], 18)
            unused = [c for c in range(18) if c not in USED]
            self.assertLess(float(tpm[..., unused].max()), 1e-6)
            np.testing.assert_allclose(tpm.sum(3), 1.0, atol=1e-4)


@unittest.skipUnless(SEG and shipped_models(), "needs korvane-seg and the shipped models")
class StandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        img = np.random.default_rng(3).uniform(50, 150, (12, 12, 12)).astype(np.float32)
        cls.img = os.path.join(cls.tmp, "small.nii.gz")
        nib.save(nib.Nifti1Image(img, np.diag([3.0, 3.0, 3.0, 1.0])), cls.img)
        cls.out = os.path.join(cls.tmp, "out.nii.gz")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def case(self, name, args=(), seg=None, **env):
        cache = tempfile.mkdtemp(dir=self.tmp)
        base = clean_env(KORVANE_CACHE_DIR=cache, **env)
        r = subprocess.run([seg or SEG, "--spacing", "3"] + list(args) + [self.img, "-o", self.out],
                           env=base, capture_output=True, text=True, timeout=600)
        return r, cache, r.stdout + r.stderr

    def test_when_the_shipped_ensemble_stands_in(self):
        alone = os.path.join(self.tmp, "alone")
        os.makedirs(alone)
        shutil.copy(shipped_models()[0], os.path.join(alone, "only.onnx"))
        empty = os.path.join(self.tmp, "empty")
        os.makedirs(empty)
        shipped_dir = os.path.realpath(SHIPPED)
        n = len(shipped_models())
        # (name, extra args, environment, expected folder in the console line or None, exit code)
        cases = [
            ("no server, nothing cached", [], {}, "%d models in %s" % (n, shipped_dir), 0),
            ("override folder", [], {"KORVANE_MODELS_DIR": alone}, "1 model in %s" % alone, 0),
            ("override without models", [], {"KORVANE_MODELS_DIR": empty}, None, 1),
            ("server configured", [], {"KORVANE_WEIGHTS_BASE_URL": "http://127.0.0.1:9/"}, None, 1),
            ("models named", ["--models", shipped_models()[0]], {}, None, 0),
        ]
        for name, args, env, expect, code in cases:
            with self.subTest(case=name):
                r, _, text = self.case(name, args, **env)
                self.assertEqual(r.returncode, code, text)
                if expect:
                    self.assertIn("using the shipped ensemble of " + expect, text)
                else:
                    self.assertNotIn("shipped ensemble", text)

    def test_help_names_what_a_run_without_models_uses(self):
        # --help follows the same rule as the run: the shipped files by name
        # where they stand in, the published default where it would be used.
        alone = os.path.join(self.tmp, "help_alone")
        os.makedirs(alone)
        shutil.copy(shipped_models()[0], os.path.join(alone, "only.onnx"))
        cached = tempfile.mkdtemp(dir=self.tmp)
        shutil.copy(shipped_models()[0], os.path.join(cached, "fold_0_fp16.onnx"))
        names = [os.path.basename(m) for m in shipped_models()]
        # (case, environment, texts the --models entry holds, texts it must not hold)
        cases = [
            ("no server, nothing cached", {}, ["shipped", os.path.realpath(SHIPPED)] + names,
             ["(default: the published"]),
            ("override folder", {"KORVANE_MODELS_DIR": alone}, ["the 1 in " + alone, "only.onnx"], names),
            ("server configured", {"KORVANE_WEIGHTS_BASE_URL": "http://127.0.0.1:9/"},
             ["(default: the published fold_0_fp16.onnx, from"], names),
            ("cached default", {"KORVANE_CACHE_DIR": cached}, ["(default: the published fold_0_fp16.onnx, from"],
             names),
        ]
        for name, env, present, absent in cases:
            with self.subTest(case=name):
                full = clean_env(**env)
                full.setdefault("KORVANE_CACHE_DIR", tempfile.mkdtemp(dir=self.tmp))
                r = subprocess.run([SEG, "--help"], env=full, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                entry = r.stdout.split("  --models", 1)[1].split("\n  --", 1)[0]
                entry = " ".join(entry.split())  # the filled lines as one text
                for text in present:
                    self.assertIn(text, entry)
                for text in absent:
                    self.assertNotIn(text, entry)

    def test_a_cached_default_wins(self):
        cache = tempfile.mkdtemp(dir=self.tmp)
        shutil.copy(shipped_models()[0], os.path.join(cache, "fold_0_fp16.onnx"))
        r = subprocess.run([SEG, "--spacing", "3", self.img, "-o", self.out],
                           env=clean_env(KORVANE_CACHE_DIR=cache), capture_output=True, text=True,
                           timeout=600)
        text = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, text)
        self.assertIn("cached: " + os.path.join(cache, "fold_0_fp16.onnx"), text)
        self.assertNotIn("shipped ensemble", text)

    def test_found_relative_to_the_binary(self):
        # prefix/a/bin/korvane-seg finds prefix/a/bin/../../models: the copy's
        # own neighbour, not the source tree the binary was built from.
        prefix = os.path.join(self.tmp, "layout")
        os.makedirs(os.path.join(prefix, "a", "bin"))
        os.makedirs(os.path.join(prefix, "models"))
        seg = os.path.join(prefix, "a", "bin", "korvane-seg")
        shutil.copy(SEG, seg)
        shutil.copy(shipped_models()[-1], os.path.join(prefix, "models", "z.onnx"))
        r, _, text = self.case("copied binary", seg=seg)
        self.assertEqual(r.returncode, 0, text)
        self.assertIn("1 model in " + os.path.realpath(os.path.join(prefix, "models")), text)


@unittest.skipUnless(SEG and shipped_models(), "needs korvane-seg and the shipped models")
class Brain(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        bet = nib.load(BRAIN)
        cls.bet = np.asarray(bet.dataobj, dtype=np.float32)
        cls.mask = cls.bet > 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def segment(self, image, name):
        out = os.path.join(self.tmp, name + ".nii.gz")
        vol = os.path.join(self.tmp, name + ".csv")
        r = run([image, "-o", out, "--volumes", vol], clean_env(KORVANE_CACHE_DIR=self.tmp))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("shipped ensemble", r.stdout + r.stderr)
        # A T1 passes the contrast check; the other contrasts are tested below.
        if "_like" not in name:
            self.assertNotIn(CONTRAST_WARNING, r.stderr)
        self.stderr = r.stderr
        return np.asarray(nib.load(out).dataobj), volumes(vol)

    def remapped(self, source, name, csf_gm_wm):
        """`source` with its intensities remapped piecewise linearly through
        zero and the brain's three tissue centres (as fractions of white
        matter's): the anatomy of a real T1 in another contrast."""
        img = nib.load(source)
        data = np.asarray(img.dataobj, dtype=np.float32)
        inside = self.bet[self.mask].astype(np.float64)
        centres = [inside[kmeans3(inside) == k].mean() for k in range(3)]
        centres.sort()
        xs = [0.0] + centres
        ys = [0.0] + [f * centres[2] for f in csf_gm_wm]
        path = os.path.join(self.tmp, name + ".nii.gz")
        nib.save(nib.Nifti1Image(np.interp(data, xs, ys).astype(np.float32), img.affine), path)
        return path

    def test_other_contrasts_are_caught(self):
        # The networks label a FLAIR's or T2's tissues by brightness much as a
        # T1's; where the brightest tissue lies gives it away, on the console
        # and, in a BIDS run, in the study table.
        t2 = self.remapped(BRAIN, "ch2bet_t2_like", (1.0, 0.6, 0.35))
        self.segment(t2, "ch2bet_t2_like_labels")
        self.assertIn(CONTRAST_WARNING, self.stderr)
        # A 3-D FLAIR of the whole head, as a study may hand one over as T1w.
        flair = self.remapped(HEAD, "ch2_flair_like", (0.15, 0.75, 0.55))
        ds, der = os.path.join(self.tmp, "ds"), os.path.join(self.tmp, "der")
        os.makedirs(os.path.join(ds, "sub-01", "anat"))
        shutil.copy(flair, os.path.join(ds, "sub-01", "anat", "sub-01_T1w.nii.gz"))
        r = run(["--bids", ds, "--out", der], clean_env(KORVANE_CACHE_DIR=self.tmp))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"sub-01/anat/sub-01_T1w.nii.gz flagged: .*" + re.escape(CONTRAST_WARNING))
        with open(os.path.join(der, "volumes.tsv")) as f:
            row = list(csv.DictReader(f, delimiter="\t"))[0]
        self.assertIn("not_t1_contrast", row["flags"].split(","))

    def test_skull_stripped_brain(self):
        labels, ml = self.segment(BRAIN, "ch2bet")
        self.assertEqual(labels.shape, self.bet.shape)
        # Colin27's brain mask holds about 1.74 l.
        for cls, lo, hi in ((GM, 550, 1050), (WM, 450, 950), (CSF, 60, 450)):
            with self.subTest(tissue=cls):
                self.assertGreater(ml[cls], lo)
                self.assertLess(ml[cls], hi)
        inside = labels[self.mask]
        # A stripped brain holds no bone or soft tissue, whatever the networks say.
        self.assertEqual(np.isin(inside, (BONE, SOFT)).sum(), 0, "bone or soft tissue inside the brain (voxels)")
        # Outside the mask only a rim from the trilinear return to 1 mm (and
        # the zeros right at the brain's edge) may carry tissue.
        rim = labels[~self.mask] != 0
        self.assertLess(rim.sum() / self.mask.sum(), 0.02, "tissue around a stripped brain")
        far = labels[~ndimage.binary_dilation(self.mask, iterations=2)] != 0
        self.assertLess(far.sum() / 1000.0, 1.0, "tissue beyond 2 mm of a stripped brain (ml)")
        # Against an independent three-class k-means of the brain's intensities.
        km = np.array([CSF, GM, WM])[kmeans3(self.bet[self.mask].astype(np.float64))]
        scores = [dice(inside == c, km == c) for c in (GM, WM, CSF)]
        self.assertGreater(float(np.mean(scores)), 0.75, scores)

    def test_loose_mask(self):
        # A mask 3 mm wider than the brain leaves a rim of CSF, dura and
        # marrow, and 8 mm wider some of the skull: it is still a stripped
        # brain, with no bone or soft tissue inside.
        head = nib.load(HEAD)
        for rim_mm in (3, 8):
            loose = ndimage.binary_dilation(self.mask, ndimage.generate_binary_structure(3, 1), rim_mm)
            img = np.where(loose, np.asarray(head.dataobj, dtype=np.float32), 0).astype(np.float32)
            path = os.path.join(self.tmp, "loose_input.nii.gz")
            nib.save(nib.Nifti1Image(img, head.affine), path)
            labels, ml = self.segment(path, "loose")
            with self.subTest(rim_mm=rim_mm):
                self.assertEqual(np.isin(labels[loose], (BONE, SOFT)).sum(), 0, "bone or soft tissue inside (voxels)")
            if rim_mm > 3:
                continue  # what an 8 mm rim's skull and scalp become is not a tissue volume to bound
            for cls, lo, hi in ((GM, 550, 1050), (WM, 450, 950)):
                with self.subTest(rim_mm=rim_mm, tissue=cls):
                    self.assertGreater(ml[cls], lo)
                    self.assertLess(ml[cls], hi)

    def test_whole_head(self):
        # Scalp, muscle and marrow next to the skull look like cortex and white
        # matter up close; only context keeps them out of the brain.
        labels, ml = self.segment(HEAD, "ch2")
        near = ndimage.binary_dilation(self.mask, iterations=4)
        deep = ndimage.binary_erosion(self.mask, iterations=4)
        tissue = np.isin(labels, (GM, WM, CSF))
        self.assertLess(tissue[~near].sum() / tissue.sum(), 0.03, "brain tissue outside the brain")
        self.assertGreater(tissue[deep].mean(), 0.97, "the deep brain is brain tissue")
        outside = np.isin(labels, (BONE, SOFT)) & ~near
        self.assertGreater(outside.sum() / 1000.0, 300, "bone and soft tissue around the brain (ml)")
        self.assertGreater(ml[BONE], 50)
        self.assertGreater(ml[SOFT], 50)


@unittest.skipUnless(SEG and shipped_models(), "needs korvane-seg and the shipped models")
class Refinement(unittest.TestCase):
    """The refinement and bias field on the real brain: labels that do not
    depend on the thread count (its sums are split among threads), and
    against another build (KORVANE_BASELINE_SEG, e.g. one of the commit
    before a change to the refinement's arithmetic) the same labels within
    rounding."""

    MIN_DICE = 0.999

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def labels(self, name, threads, seg=SEG):
        out = os.path.join(self.tmp, name + ".nii.gz")
        r = subprocess.run([seg, BRAIN, "-o", out, "--threads", str(threads), "--quiet"],
                           env=clean_env(KORVANE_CACHE_DIR=self.tmp), capture_output=True, text=True, timeout=1200)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return np.asarray(nib.load(out).dataobj)

    def assert_same_labels(self, a, b):
        for c in USED:
            if (a == c).sum() + (b == c).sum() < 1000:
                continue  # a handful of voxels says nothing about a class
            with self.subTest(label=c):
                self.assertGreaterEqual(dice(a == c, b == c), self.MIN_DICE,
                                        f"{int((a != b).sum())} voxels differ")

    def test_thread_counts_agree(self):
        self.assert_same_labels(self.labels("one", 1), self.labels("three", 3))

    @unittest.skipUnless(os.environ.get("KORVANE_BASELINE_SEG"), "KORVANE_BASELINE_SEG names no baseline build")
    def test_same_labels_as_the_baseline_build(self):
        self.assert_same_labels(self.labels("baseline", 2, os.environ["KORVANE_BASELINE_SEG"]),
                                self.labels("this", 2))


if __name__ == "__main__":
    unittest.main()
