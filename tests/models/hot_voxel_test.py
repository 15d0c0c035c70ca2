#!/usr/bin/python3
"""One hot voxel must not wreck an image: the shipped networks through
korvane-seg on Colin27's brain (ch2bet) with one voxel of 1e5 or 1e6 in it.

A voxel of 1e5 in a brain whose maximum is 133 once gave no white matter,
1e6 no brain at all: the z-score's mean and deviation were the voxel's. The
labels of each must agree with the clean brain's (Dice of grey and white
matter and CSF at least 0.99), with a warning that names the clipping. The
ordinary images (ch2bet, the whole head ch2, an IBSR scan) are untouched:
no voxel clipped, so the networks see exactly what they saw before.

Environment: KORVANE_SEG (the program), KORVANE_SHIPPED (the models/ folder).
"""
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

import nibabel as nib
import numpy as np

SEG = os.environ.get("KORVANE_SEG", "")
SHIPPED = os.environ.get("KORVANE_SHIPPED", "")
BRAIN = "/usr/share/mricron/templates/ch2bet.nii.gz"
HEAD = "/usr/share/mricron/templates/ch2.nii.gz"
IBSR = "/work/shared/data/train/ibsr18_train/IBSR_03.nii.gz"
GM, WM, CSF = 1, 2, 3
CLIPPED = "lay far outside the image's intensity range and was clipped"


def segment(image, out):
    models = ",".join(sorted(glob.glob(os.path.join(SHIPPED, "*.onnx"))))
    r = subprocess.run([SEG, "--models", models, "--threads", "3", image, "-o", out], capture_output=True, text=True,
                       timeout=1200)
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return np.asarray(nib.load(out).dataobj), r.stderr


def dice(a, b, label):
    both = np.sum((a == label) & (b == label))
    return 2.0 * both / (np.sum(a == label) + np.sum(b == label))


class HotVoxel(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korv_hot_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_one_hot_voxel_changes_nothing_visible(self):
        clean, err = segment(BRAIN, os.path.join(self.dir, "clean.nii.gz"))
        self.assertNotIn("clipped", err)
        src = nib.load(BRAIN)
        data = np.asarray(src.dataobj).astype(np.float32)
        inside = tuple(int(round(c)) for c in np.argwhere(data > 0).mean(axis=0))
        self.assertGreater(data[inside], 0)
        for value in (1e5, 1e6):
            with self.subTest(value=value):
                hot = data.copy()
                hot[inside] = value
                path = os.path.join(self.dir, "hot.nii.gz")
                nib.save(nib.Nifti1Image(hot, src.affine), path)
                labels, err = segment(path, os.path.join(self.dir, "hot_labels.nii.gz"))
                for label in (GM, WM, CSF):
                    self.assertGreaterEqual(dice(labels, clean, label), 0.99, (value, label))
                self.assertIn("1 voxel " + CLIPPED, err)
                self.assertIn("the farthest was %g" % value, err)

    def test_ordinary_images_are_left_as_they_are(self):
        for image in (BRAIN, HEAD, IBSR):
            with self.subTest(os.path.basename(image)):
                if not os.path.isfile(image):
                    self.skipTest(image + " is not on this machine")
                _, err = segment(image, os.path.join(self.dir, "labels.nii.gz"))
                self.assertNotIn("clipped", err)


if __name__ == "__main__":
    unittest.main()
