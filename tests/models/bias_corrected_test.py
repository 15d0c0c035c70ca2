#!/usr/bin/python3
"""The bias-corrected image of korvane-seg --bias-corrected, read back with
nibabel, numpy and hashlib, on Colin27's brain (ch2bet) times a smooth
multiplicative field made here with numpy: the oracle.

Files: the corrected image of a single file: its name beside the labels,
float32 in the input's grid and affine, zeros kept, the field divided out
(white matter's coefficient of variation far below the biased image's and
near the unbiased one's), the mean over the brain kept; a reoriented input
gives the same image in its own voxel order; models that fit no bias field
are refused before anything is written.
Bids: the _desc-preproc_T1w derivative and its sidecar, vouched for by the
dseg sidecar, a rerun that finds it done, and --report-only that finds it
changed.

Environment: KORVANE_SEG (the program), KORVANE_SHIPPED (the models/ folder).
"""
import glob
import hashlib
import json
import os
import subprocess
import tempfile
import unittest

import nibabel as nib
import numpy as np
import onnx
from scipy import ndimage

SEG = os.environ.get("KORVANE_SEG", "")
SHIPPED = os.environ.get("KORVANE_SHIPPED", "")
BRAIN = "/usr/share/mricron/templates/ch2bet.nii.gz"
WM = 2
NO_FIELD = ("a bias-corrected image needs models that estimate a bias field, and these declare none (their ONNX "
            "metadata entry intensity_refinement has no bias_mm=B passes=P with P of 2 or more); ask for it only with "
            "such models, such as the shipped ones")


def models():
    return ",".join(sorted(glob.glob(os.path.join(SHIPPED, "*.onnx"))))


def run(args):
    return subprocess.run([SEG, "--compute", "cpu", "--models", models()] + args, capture_output=True, text=True,
                          timeout=900)


def load(path):
    img = nib.load(path)
    return np.asarray(img.dataobj, dtype=np.float64), img


def biased_brain(folder):
    """ch2bet times a field that varies by a factor of almost four across
    the head, linear along two axes and quadratic along the third."""
    src = nib.load(BRAIN)
    data = np.asarray(src.dataobj, dtype=np.float32)
    i, j, k = np.meshgrid(*[np.linspace(-1, 1, n) for n in data.shape], indexing="ij")
    field = (1 + 0.35 * i - 0.2 * j + 0.15 * k ** 2).astype(np.float32)
    path = os.path.join(folder, "biased.nii.gz")
    nib.save(nib.Nifti1Image(data * field, src.affine), path)
    return path, data.astype(np.float64)


def white_matter_cv(image, labels):
    wm = ndimage.binary_erosion(labels == WM)
    return image[wm].std() / image[wm].mean()


class Files(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_field_divided_out_in_the_input_grid(self):
        path, unbiased = biased_brain(self.dir)
        r = run(["--bias-corrected", "--outdir", os.path.join(self.dir, "out"), path])
        self.assertEqual(r.returncode, 0, r.stderr)
        name = os.path.join(self.dir, "out", "biased_bias_corrected.nii.gz")
        self.assertIn("[saved]    " + name, r.stderr)
        corrected, img = load(name)
        biased, src = load(path)
        labels, _ = load(os.path.join(self.dir, "out", "biased_labels.nii.gz"))
        self.assertEqual(img.get_data_dtype(), np.float32)
        self.assertEqual(corrected.shape, biased.shape)
        np.testing.assert_allclose(img.affine, src.affine, atol=1e-5)
        self.assertTrue(np.all(corrected[biased == 0] == 0), "a zero of the input is not zero")
        self.assertTrue(np.all(np.isfinite(corrected)) and corrected.min() >= 0)
        cv_biased, cv_corrected = white_matter_cv(biased, labels), white_matter_cv(corrected, labels)
        cv_unbiased = white_matter_cv(unbiased, labels)
        self.assertGreater(cv_biased, 0.1)
        self.assertLess(cv_corrected, 0.5 * cv_biased)
        self.assertLess(cv_corrected, 1.25 * cv_unbiased)
        brain = (labels >= 1) & (labels <= 3)
        self.assertAlmostEqual(corrected[brain].mean() / biased[brain].mean(), 1.0, delta=0.01)

    def test_reoriented_input_gives_the_image_in_its_own_order(self):
        path, _ = biased_brain(self.dir)
        data, src = load(path)
        # Axes 0 and 1 swapped and the new first flipped, the affine saying so.
        swap = np.eye(4)[[1, 0, 2, 3]]
        flip = np.diag([-1.0, 1, 1, 1])
        flip[0, 3] = data.shape[1] - 1
        other = os.path.join(self.dir, "other.nii.gz")
        nib.save(nib.Nifti1Image(np.ascontiguousarray(data.transpose(1, 0, 2)[::-1]).astype(np.float32),
                                 src.affine @ swap @ flip), other)
        r = run(["--bias-corrected", "--outdir", os.path.join(self.dir, "out"), path, other])
        self.assertEqual(r.returncode, 0, r.stderr)
        first, _ = load(os.path.join(self.dir, "out", "biased_bias_corrected.nii.gz"))
        second, img = load(os.path.join(self.dir, "out", "other_bias_corrected.nii.gz"))
        np.testing.assert_allclose(img.affine, src.affine @ swap @ flip, atol=1e-5)
        np.testing.assert_allclose(second, first.transpose(1, 0, 2)[::-1], atol=1e-3 * first.max())

    def test_models_without_a_bias_field_are_refused(self):
        path, _ = biased_brain(self.dir)
        plain = []
        for m in models().split(","):
            model = onnx.load(m)
            kept = [p for p in model.metadata_props if p.key != "intensity_refinement"]
            del model.metadata_props[:]
            model.metadata_props.extend(kept)
            plain.append(os.path.join(self.dir, os.path.basename(m)))
            onnx.save(model, plain[-1])
        out = os.path.join(self.dir, "out")
        r = subprocess.run([SEG, "--compute", "cpu", "--models", ",".join(plain), "--bias-corrected", "--outdir",
                            out, path], capture_output=True, text=True, timeout=900)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("nothing segmented: " + NO_FIELD + "\n", r.stderr)
        self.assertEqual(os.listdir(out) if os.path.isdir(out) else [], [])

    def test_help_names_the_flag(self):
        r = subprocess.run([SEG, "--help"], capture_output=True, text=True)
        self.assertIn("  --bias-corrected      also write the image divided by the bias field", r.stdout)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Bids(unittest.TestCase):
    def test_preproc_derivative(self):
        with tempfile.TemporaryDirectory() as tmp:
            ds = os.path.join(tmp, "ds")
            anat = os.path.join(ds, "sub-01", "anat")
            os.makedirs(anat)
            with open(os.path.join(ds, "dataset_description.json"), "w") as f:
                json.dump({"Name": "biased", "BIDSVersion": "1.8.0"}, f)
            path, _ = biased_brain(tmp)
            os.rename(path, os.path.join(anat, "sub-01_T1w.nii.gz"))
            out = os.path.join(tmp, "deriv")
            r = run(["--bids", ds, "--out", out, "--bias-corrected"])
            self.assertEqual(r.returncode, 0, r.stderr)
            base = os.path.join(out, "sub-01", "anat", "sub-01_")
            corrected, img = load(base + "desc-preproc_T1w.nii.gz")
            biased, src = load(os.path.join(anat, "sub-01_T1w.nii.gz"))
            self.assertEqual(img.get_data_dtype(), np.float32)
            np.testing.assert_allclose(img.affine, src.affine, atol=1e-5)
            labels, _ = load(base + "dseg.nii.gz")
            self.assertLess(white_matter_cv(corrected, labels), 0.5 * white_matter_cv(biased, labels))

            with open(base + "desc-preproc_T1w.json") as f:
                side = json.load(f)
            self.assertEqual(side["Sources"], ["bids:raw:sub-01/anat/sub-01_T1w.nii.gz"])
            self.assertIs(side["SkullStripped"], True)
            self.assertEqual(side["BiasFieldScaleMM"], 20)
            self.assertEqual(side["Input"]["SHA256"], sha256(os.path.join(anat, "sub-01_T1w.nii.gz")))
            with open(base + "dseg.json") as f:
                dseg = json.load(f)
            recorded = {o["Path"]: o["SHA256"] for o in dseg["Outputs"]}
            for name in ("desc-preproc_T1w.nii.gz", "desc-preproc_T1w.json"):
                self.assertEqual(recorded["sub-01/anat/sub-01_" + name], sha256(base + name))
            self.assertIs(dseg["Options"]["BiasCorrected"], True)

            r = run(["--bids", ds, "--out", out, "--bias-corrected"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("done with these settings", r.stderr)

            # Changed since its sidecar vouched for it: the table fails the
            # image, also when the report run does not ask for the image.
            nib.save(nib.Nifti1Image(np.zeros(corrected.shape, np.float32), img.affine),
                     base + "desc-preproc_T1w.nii.gz")
            r = subprocess.run([SEG, "--bids", ds, "--out", out, "--report-only"], capture_output=True, text=True,
                               timeout=300)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("sub-01/anat/sub-01_desc-preproc_T1w.nii.gz is not what its sidecar recorded", r.stderr)

            # Without the flag a fresh folder holds no such derivative.
            plain = os.path.join(tmp, "plain")
            r = run(["--bids", ds, "--out", plain])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(glob.glob(os.path.join(plain, "**", "*preproc*"), recursive=True), [])


if __name__ == "__main__":
    unittest.main()
