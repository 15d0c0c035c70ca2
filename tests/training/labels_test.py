#!/usr/bin/python3
"""What the networks learn and are scored against, voxel by voxel: the
BrainWeb tissue codes as classes and model channels, and the IBSR raters'
codes as classes, partial-label targets and evaluation references.

The expectations are the documented ones, written out here: the BrainWeb
model's codes (0 background, 1 CSF, 2 grey matter, 3 white matter, 4 fat,
5 muscle/skin, 6 skin, 7 skull, 8 glial matter, 9 connective tissue), the
channels the shipped files declare in their metadata ("classes"), and the
partial labels of the raters' convention (sources.py: their CSF is only
the ventricles; their grey matter darker than the CSF/grey midpoint may
be CSF; what they left 0 inside the mask may be any brain tissue).

Environment: PYTHONPATH holds the repository's root.
"""
import os
import re
import tempfile
import unittest

import numpy as np
import onnx

import fixtures
from training import evaluate as E
from training import net
from training import real_samples
from training import sources as S

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BRAINWEB = {0: "background", 1: "CSF", 2: "grey matter", 3: "white matter", 4: "soft tissue", 5: "soft tissue",
            6: "soft tissue", 7: "bone", 8: "grey matter", 9: "soft tissue"}
# Rater code: (class name, target where the voxel is darker than the
# midpoint, target where brighter).
RATERS = {1: ("CSF", S.T_CSF, S.T_CSF), 2: ("grey matter", S.T_GM_OR_CSF, S.T_GM),
          3: ("white matter", S.T_WM, S.T_WM), 0: ("background", S.T_BRAIN, S.T_BRAIN)}
# The fixture's midpoint: its ventricles are all RATER_CSF and most of its
# grey matter GREY_BRIGHT, so the medians are those.
MIDPOINT = 0.5 * (fixtures.RATER_CSF + fixtures.GREY_BRIGHT)


def declared_channels():
    """{class name: channel} from the shipped file's metadata "classes"."""
    meta = {e.key: e.value for e in onnx.load(os.path.join(ROOT, "models", "korvane_fold0.onnx")).metadata_props}
    return {name: int(ch) for ch, name in re.findall(r"(\d+) ([a-zA-Z ]+?)(?:,|;|$)", meta["classes"])}


class BrainWebCodesTest(unittest.TestCase):
    def test_each_code_is_its_documented_class_and_channel(self):
        channels = declared_channels()
        self.assertEqual(set(channels), set(S.CLASS_NAMES) | {"CSF"})
        for code, name in BRAINWEB.items():
            with self.subTest(code=code, tissue=name):
                cls = S.CODE_TO_CLASS[code]
                self.assertEqual(S.CLASS_NAMES[cls], name)
                self.assertEqual(net.CHANNELS[cls], channels[name])
                self.assertEqual(E.CODE_TO_CHANNEL[code], channels[name])

    def test_a_stripped_reference_holds_brain_tissue_and_csf_only(self):
        codes = np.arange(len(BRAINWEB), dtype=np.uint8).repeat(2)
        mask = np.tile([True, False], len(BRAINWEB))
        for space, table in (("classes", S.CODE_TO_CLASS), ("channels", E.CODE_TO_CHANNEL)):
            with self.subTest(space=space):
                got = S.strip_to_mask(table[codes].copy(), mask)
                want = [{"grey matter": 1, "white matter": 2}.get(BRAINWEB[c], 3) for c in codes[mask]]
                self.assertEqual(got[mask].tolist(), want)
                self.assertFalse(got[~mask].any())


class RaterCodesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        S.IBSR_DIR = cls.tmp.name
        fixtures.write_ibsr(cls.tmp.name, ("03",))
        cls.image, cls.raters = (a.transpose(2, 1, 0) for a in fixtures.rater_scan(seed=0))  # to (z, y, x)
        cls.mask = cls.image > 0
        cls.scan = S.ibsr_scan("03")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_fixture_holds_every_case(self):
        for code in RATERS:
            for bright in (False, True):
                if (code == 1 and bright) or (code == 3 and not bright):
                    continue
                with self.subTest(code=code, bright=bright):
                    self.assertTrue((self.mask & (self.raters == code) & ((self.image > MIDPOINT) == bright)).any())

    def test_each_rater_code_is_its_documented_class_and_target(self):
        self.assertTrue(np.array_equal(self.scan.image, self.image))
        self.assertEqual(S.csf_gm_midpoint(self.image, self.raters), MIDPOINT)
        names = np.array(S.CLASS_NAMES)
        for code, (name, dark, bright) in RATERS.items():
            for is_bright, target in ((False, dark), (True, bright)):
                voxels = self.mask & (self.raters == code) & ((self.image > MIDPOINT) == is_bright)
                with self.subTest(code=code, bright=is_bright):
                    self.assertTrue((names[self.scan.labels[voxels]] == name).all())
                    self.assertTrue((self.scan.targets[voxels] == target).all())
        self.assertTrue((self.scan.targets[~self.mask] == S.T_BG).all())
        self.assertFalse(self.scan.labels[~self.mask].any())

    def test_targets_allow_the_documented_classes(self):
        allowed = {S.T_BG: {"background"}, S.T_GM: {"grey matter"}, S.T_WM: {"white matter"}, S.T_CSF: {"CSF"},
                   S.T_GM_OR_CSF: {"grey matter", "CSF"}, S.T_BRAIN: {"grey matter", "white matter", "CSF"}}
        for target, names in allowed.items():
            with self.subTest(target=target):
                self.assertEqual({S.CLASS_NAMES[c] for c in np.flatnonzero(S.TARGET_CLASSES[target])}, names)

    def test_dark_unlabelled_voxels_alone_become_csf(self):
        got = real_samples.dark_unlabelled_as_csf(self.scan)
        dark_unlabelled = self.mask & (self.raters == 0) & (self.image <= MIDPOINT)
        self.assertTrue(dark_unlabelled.any())
        self.assertTrue((got[dark_unlabelled] == S.T_CSF).all())
        self.assertTrue(np.array_equal(got[~dark_unlabelled], self.scan.targets[~dark_unlabelled]))

    def test_the_evaluation_reference_is_the_raters_classes_as_channels(self):
        cases = E.Cases.__new__(E.Cases)  # only the real scan, not the subjects' cases
        cases.cases = {}
        cases.add_ibsr("03")
        _, ref, _, mask, (bright, voxel_ml, _) = cases.cases[E.ibsr_case_name("03")]
        channels = declared_channels()
        raters = self.raters.transpose(2, 1, 0)  # back to the file's (x, y, z)
        image = self.image.transpose(2, 1, 0)
        for code, (name, _, _) in RATERS.items():
            with self.subTest(code=code):
                inside = (raters == code) & mask
                self.assertTrue((ref[inside] == (channels[name] if code else 0)).all())
        self.assertFalse(ref[~mask].any())
        self.assertTrue(np.array_equal(bright, image > MIDPOINT))
        self.assertEqual(voxel_ml, 0.001)


if __name__ == "__main__":
    unittest.main()
