#!/usr/bin/python3
"""Training samples as the networks receive them, on the small synthetic
subjects and scans of fixtures.py: what korvane's pipeline hands a network
(the crop box of non-zero voxels z-scored, population deviation, then zero
padding to extents that are multiples of the network's MULTIPLE), finite,
with only the codes a loss can take as targets.

The z-score is checked with numpy against the crop box, not against the
code that computed it; a rendered sample's box is where it is not zero
(the padding is exactly zero, and a z-scored voxel is zero only by
accident).

Environment: PYTHONPATH holds the repository's root.
"""
import os
import tempfile
import unittest

import numpy as np
import torch

import fixtures
from training import real_samples
from training import sources as S
from training import synth
from training.net import MULTIPLE

torch.set_num_threads(1)
SEEDS = range(16)
# The recipe train.py runs by default.
RECIPE = dict(augment="sharp", shells="head", labels="partial", ranges="mixed")
CLASSES = set(range(len(S.CLASS_NAMES)))
TARGETS = set(range(S.N_TARGETS))


def nonzero_box(x):
    idx = np.argwhere(x != 0)
    return tuple(slice(lo, hi + 1) for lo, hi in zip(idx.min(0), idx.max(0)))


class SampleChecks:
    def assert_prepared(self, x, y, codes, whole=True):
        """x [1, 1, z, y, x] and y [z, y, x] as a network and its loss take
        them; with `whole`, z-scored over its own box."""
        self.assertEqual(x.dtype, torch.float32)
        self.assertEqual(tuple(x.shape[:2]), (1, 1))
        self.assertEqual(tuple(x.shape[2:]), tuple(y.shape))
        self.assertEqual(y.dtype, torch.int64)
        for n in y.shape:
            self.assertEqual(n % MULTIPLE, 0, tuple(y.shape))
        v = x[0, 0].numpy().astype(np.float64)
        self.assertTrue(np.isfinite(v).all())
        self.assertLessEqual(set(np.unique(y.numpy()).tolist()), codes)
        if whole:
            box = nonzero_box(v)
            inside = v[box]
            self.assertAlmostEqual(inside.mean(), 0.0, delta=1e-4)
            self.assertAlmostEqual(inside.std(), 1.0, delta=1e-4)
            outside = np.ones(v.shape, bool)
            outside[box] = False
            self.assertFalse(y.numpy()[outside].any(), "labels in the padding")
            for axis, sl in enumerate(box):
                self.assertLess(v.shape[axis] - (sl.stop - sl.start), MULTIPLE, "more padding than a multiple needs")


class PrepareTest(unittest.TestCase, SampleChecks):
    def test_crop_box_z_scored_and_padded_to_the_multiple(self):
        rng = np.random.default_rng(3)
        img = np.zeros((30, 41, 17), np.float32)
        img[4:23, 5:39, 2:16] = rng.uniform(0, 200, (19, 34, 14))
        img[4:23, 5:39, 2:16][rng.random((19, 34, 14)) < 0.2] = 0  # zeros inside the box stay in it
        labels = np.zeros(img.shape, np.int64)
        labels[img > 100] = 2
        x, y = synth.prepare(torch.from_numpy(img), torch.from_numpy(labels), np.random.default_rng(0), MULTIPLE)
        crop = img[4:23, 5:39, 2:16].astype(np.float64)
        want = (crop - crop.mean()) / crop.std()
        box = nonzero_box(x.numpy())
        self.assertEqual([s.stop - s.start for s in box], list(crop.shape))
        self.assertTrue(np.allclose(x.numpy()[box], want, atol=1e-5))
        self.assertTrue(np.array_equal(y.numpy()[box], labels[4:23, 5:39, 2:16]))
        self.assert_prepared(x[None, None], y, {0, 2})


class SyntheticSamplesTest(unittest.TestCase, SampleChecks):
    @classmethod
    def setUpClass(cls):
        subjects = fixtures.subjects()
        cls.gen = synth.Generator([subjects["colin27"], subjects["icbm"]], **RECIPE)

    def test_whole_heads_as_korvane_prepares_them(self):
        kinds = set()
        for seed in SEEDS:
            x, y, desc = self.gen.sample(np.random.default_rng(seed), MULTIPLE, 0.5, 1.0, synth.SMALL_TILES, "whole")
            kinds.add(desc.split()[2])
            with self.subTest(seed=seed, sample=desc):
                self.assert_prepared(x, y, CLASSES)
                if " stripped" in desc:
                    self.assertLessEqual(set(np.unique(y.numpy()).tolist()), {0, 1, 2, 3}, "bone inside a mask")
        self.assertEqual(kinds, {"head", "stripped", "cut"})

    def test_tiles_of_heads(self):
        heads = synth.WholeImageSamples(self.gen, 7, 0, 3)
        tiles = ((32, 32, 32), (48, 32, 48))
        for step in SEEDS:
            x, y, desc = heads.sample(step, 0, np.random.default_rng(step), MULTIPLE, 0.5, 0.3, tiles)
            with self.subTest(step=step, sample=desc):
                self.assert_prepared(x, y, CLASSES, whole=False)

    def test_tile_normalised_samples(self):
        for seed in SEEDS:
            x, y, desc = self.gen.sample(np.random.default_rng(seed), MULTIPLE, 0.5, 0.3, synth.SMALL_TILES, "tile")
            with self.subTest(seed=seed, sample=desc):
                self.assert_prepared(x, y, CLASSES, whole=False)


class RealScanSamplesTest(unittest.TestCase, SampleChecks):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        S.IBSR_DIR = cls.tmp.name
        # Thick coronal slices as the IBSR scans have them, resampled to 1 mm.
        fixtures.write_ibsr(cls.tmp.name, S.IBSR_FOLDS[0][0], zooms=(1.0, 1.5, 1.0))
        scans = [S.ibsr_scan(n) for n in S.IBSR_FOLDS[0][0]]
        cls.scans = scans
        cls.samples = real_samples.RealScanSamples(scans, 7, 0, 2, "dark_csf")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_rendered_scans_as_korvane_prepares_them(self):
        for seed in SEEDS:
            x, y, desc = self.samples.render(np.random.default_rng(seed), MULTIPLE)
            with self.subTest(seed=seed, sample=desc):
                self.assert_prepared(x, y, TARGETS)

    def test_tiles_of_scans(self):
        for step in SEEDS:
            x, y, desc = self.samples.sample(step, 0, np.random.default_rng(step), MULTIPLE, 0.3,
                                             ((32, 32, 32), (48, 32, 48)))
            with self.subTest(step=step, sample=desc):
                self.assert_prepared(x, y, TARGETS, whole=False)

    def test_scoring_cases_keep_the_raters_classes(self):
        for scan in self.scans:
            x, y = real_samples.scoring_case(scan, np.random.default_rng(0), MULTIPLE)
            with self.subTest(scan=scan.name):
                self.assert_prepared(x, y, {0, 1, 2, 3})
                self.assertEqual(np.bincount(y.numpy().ravel(), minlength=4)[1:].tolist(),
                                 np.bincount(scan.labels.ravel(), minlength=4)[1:].tolist())


if __name__ == "__main__":
    unittest.main()
