#!/usr/bin/python3
"""korvane-seg end to end, with nibabel reading what it writes.

Files: batches with a corrupt input, failures that must not touch existing
files, command-line errors, --help/--version, --upsample's affine, the
spacing a model declares.
Hostile: odd and hostile inputs and options: memory in proportion to the
image, blank images, exact upsampled placement, quiet device probing.
AgainstModule: the real brain through korvane-seg and through korvane.mex
in Octave (same voxels and affine, as nibabel gives them), results equal.

Environment: KORVANE_SEG (the program), KORVANE_CLI_MODELS (folder with
bands18.onnx and bands18_1_5mm.onnx), KORVANE_BRAIN (a NIfTI brain), and for AgainstModule
KORVANE_MEX_DIR (folder of korvane.mex) and KORVANE_BRAIN_MODEL (model used
on the brain).
"""
import csv
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import nibabel as nib
import numpy as np

SEG = os.environ.get("KORVANE_SEG", "")
MODELS = os.environ.get("KORVANE_CLI_MODELS", "")
BRAIN = os.environ.get("KORVANE_BRAIN", "/usr/share/mricron/templates/ch2bet.nii.gz")
BANDS = os.path.join(MODELS, "bands18.onnx")
THRESHOLD = os.path.join(MODELS, "threshold2.onnx")
# Small, fixed settings: coarse voxels and small tiles keep every run short.
# How every input check's [warn] line ends (core/segment/pipeline.cpp).
INPUT_CHECK = "; the networks were not made for such an image: look at the labels before using them"
SMALL = ["--models", BANDS, "--compute", "cpu", "--threads", "2", "--spacing", "3", "--patch", "32,32,32"]


def run(args, cwd=None):
    return subprocess.run([SEG] + args, cwd=cwd, capture_output=True, text=True, timeout=600)


def small_brain(folder):
    """a.nii.gz: the brain at 3 mm, uint8, RAS. b.nii: the same voxels stored
    int16 with the first axis reversed (LAS), so both have one canonical
    image. c.nii.gz: a.nii.gz cut short."""
    src = nib.load(BRAIN)
    data = np.asarray(src.dataobj)[::3, ::3, ::3].astype(np.uint8)
    A = src.affine.copy()
    A[:3, :3] = A[:3, :3] * 3
    a = os.path.join(folder, "a.nii.gz")
    nib.save(nib.Nifti1Image(data, A), a)
    B = A.copy()
    B[:3, 0] = -A[:3, 0]
    B[:3, 3] = A[:3, 3] + A[:3, 0] * (data.shape[0] - 1)
    b = os.path.join(folder, "b.nii")
    nib.save(nib.Nifti1Image(data[::-1].astype(np.int16), B), b)
    c = os.path.join(folder, "c.nii.gz")
    with open(a, "rb") as f:
        packed = f.read()
    with open(c, "wb") as f:
        f.write(packed[: len(packed) // 3])
    return a, b, c


def read_labels(path):
    img = nib.load(path)
    return img, np.asarray(img.dataobj)


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korv_cli_")
        self.a, self.b, self.c = small_brain(self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_batch_with_a_corrupt_input(self):
        out = os.path.join(self.dir, "out")
        table = os.path.join(out, "volumes.csv")
        r = run(SMALL + [self.a, self.c, self.b, "--outdir", out, "--volumes", table])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")  # console lines belong on stderr
        # The corrupt input is named with the reader's message; the others ran.
        self.assertIn(self.c + " failed: gzip decode failed (corrupt stream)", r.stderr)
        self.assertIn("1 of 3 inputs failed", r.stderr)
        self.assertIn("[korvane]  v0.2.0  device=cpu  threads=2", r.stderr)
        self.assertIn("[tile]     [####################]", r.stderr)
        # Exactly the finished files: no temporaries, nothing for c.
        self.assertEqual(sorted(os.listdir(out)), ["a_brain_mask.nii.gz", "a_labels.nii.gz", "b_brain_mask.nii.gz",
                                                   "b_labels.nii.gz", "volumes.csv"])

        src_a = nib.load(self.a)
        img_a, lab_a = read_labels(os.path.join(out, "a_labels.nii.gz"))
        img_b, lab_b = read_labels(os.path.join(out, "b_labels.nii.gz"))
        for img, src in ((img_a, src_a), (img_b, nib.load(self.b))):
            self.assertEqual(img.shape, src.shape)  # the input's own grid
            np.testing.assert_array_equal(img.affine, src.affine)
            self.assertEqual(img.get_data_dtype(), np.uint8)
        self.assertLessEqual(lab_a.max(), 17)
        self.assertGreater(len(np.unique(lab_a)), 5)
        # b is a stored mirror-wise: same canonical image, same labels.
        np.testing.assert_array_equal(lab_b, lab_a[::-1])

        with open(table, newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0][:6], ["input", "output", "background_ml", "gm_ml", "wm_ml", "csf_ml"])
        self.assertEqual(rows[0][2 + 18:], ["intracranial_ml", "brain_ml"])
        self.assertEqual([row[0] for row in rows[1:]], [self.a, self.b])
        voxel_ml = abs(np.linalg.det(src_a.affine[:3, :3])) / 1000.0
        # The 18 model classes by tissue (KORV18_TO_SPM6): grey and white
        # matter and CSF make the intracranial volume, grey and white the brain.
        spm6 = np.array([5, 0, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 3, 4, 0])
        for row, lab in zip(rows[1:], (lab_a, lab_b)):
            want = np.bincount(lab.ravel(), minlength=18)[:18] * voxel_ml
            np.testing.assert_allclose([float(v) for v in row[2:2 + 18]], want, atol=1e-4)
            np.testing.assert_allclose(float(row[20]), want[spm6 <= 2].sum(), atol=1e-3)
            np.testing.assert_allclose(float(row[21]), want[spm6 <= 1].sum(), atol=1e-3)
        # The brain mask beside each output: uint8, on its grid, 1 exactly
        # where the labels are grey or white matter or CSF.
        for name, lab, src in (("a", lab_a, src_a), ("b", lab_b, nib.load(self.b))):
            mask_img, mask = read_labels(os.path.join(out, name + "_brain_mask.nii.gz"))
            self.assertEqual(mask_img.get_data_dtype(), np.uint8)
            np.testing.assert_array_equal(mask_img.affine, src.affine)
            np.testing.assert_array_equal(mask, np.isin(lab, np.nonzero(spm6 <= 2)[0]).astype(np.uint8))

    def test_probability_maps_and_their_volumes(self):
        # One definition of volume: the label columns count the labels, the
        # same with and without --tpm (whatever the maps' temperature); the
        # maps add their summed probabilities as extra columns.
        out = os.path.join(self.dir, "maps.nii.gz")
        table = os.path.join(self.dir, "v.csv")
        r = run(SMALL + [self.b, "--tpm", "--tpm-t", "2", "--classes", "spm", "-o", out, "--volumes", table,
                         "--quiet"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("[tile]", r.stderr)  # --quiet
        img = nib.load(out)
        maps = np.asarray(img.dataobj)
        self.assertEqual(maps.shape, nib.load(self.b).shape + (6,))
        self.assertEqual(img.get_data_dtype(), np.float32)
        np.testing.assert_allclose(maps.sum(axis=3), 1.0, atol=1e-5)
        labels_out = os.path.join(self.dir, "labels.nii.gz")
        labels_table = os.path.join(self.dir, "l.csv")
        r = run(SMALL + [self.b, "--classes", "spm", "-o", labels_out, "--volumes", labels_table, "--quiet"])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {}
        for name, path in (("maps", table), ("labels", labels_table)):
            with open(path, newline="") as f:
                rows[name] = list(csv.DictReader(f))[0]
        # In files the six classes keep 0 for background: 0 background,
        # 1 GM, 2 WM, 3 CSF, 4 bone, 5 soft tissue, and the CSV follows them.
        label_columns = [c + "_ml" for c in ("background", "gm", "wm", "csf", "bone", "soft_tissue")]
        prob_columns = [c.replace("_ml", "_prob_ml") for c in label_columns]
        with open(table, newline="") as f:
            self.assertEqual(next(csv.reader(f))[2:],
                             label_columns + ["intracranial_ml", "brain_ml"] + prob_columns)
        with open(labels_table, newline="") as f:
            self.assertEqual(next(csv.reader(f))[2:], label_columns + ["intracranial_ml", "brain_ml"])
        for column in label_columns + ["intracranial_ml", "brain_ml"]:
            self.assertEqual(rows["maps"][column], rows["labels"][column], column)
        voxel_ml = abs(np.linalg.det(img.affine[:3, :3])) / 1000.0
        labels = np.asarray(nib.load(labels_out).dataobj)
        counted = np.bincount(labels.ravel(), minlength=6)[:6] * voxel_ml
        np.testing.assert_allclose([float(rows["maps"][c]) for c in label_columns], counted, atol=1e-4)
        self.assertAlmostEqual(float(rows["maps"]["intracranial_ml"]), counted[1:4].sum(), places=3)
        self.assertAlmostEqual(float(rows["maps"]["brain_ml"]), counted[1:3].sum(), places=3)
        summed = maps.astype(np.float64).sum(axis=(0, 1, 2)) * voxel_ml
        np.testing.assert_allclose([float(rows["maps"][c]) for c in prob_columns], summed, rtol=1e-5, atol=1e-3)
        # They are two measures: at temperature 2 the sums differ from the counts.
        self.assertGreater(np.abs(summed - counted).max(), 0.1)

    def test_maps_stored_in_a_byte(self):
        # --tpm-uint8: SPM's storage, round(p * 255) with scl_slope 1/255;
        # readers see the probabilities to within 1/510, in a quarter of the
        # bytes. Plain .nii files, so the sizes are the data's.
        maps = {}
        for name, extra in (("float", []), ("byte", ["--tpm-uint8"])):
            out = os.path.join(self.dir, name + "_tpm.nii")
            r = run(SMALL + [self.b, "--tpm", "--classes", "spm", "-o", out, "--quiet"] + extra)
            self.assertEqual(r.returncode, 0, r.stderr)
            img = nib.load(out)
            maps[name] = (img, np.asarray(img.get_fdata(dtype=np.float64)), os.path.getsize(out) - 352)
        (f_img, f, f_bytes), (b_img, b, b_bytes) = maps["float"], maps["byte"]
        self.assertEqual(b_img.get_data_dtype(), np.uint8)
        self.assertEqual(b.shape, f.shape)
        np.testing.assert_array_equal(b_img.affine, f_img.affine)
        # nibabel moves the header's scaling to the data proxy on loading.
        self.assertAlmostEqual(float(b_img.dataobj.slope), 1 / 255, places=9)
        self.assertEqual(float(b_img.dataobj.inter), 0.0)
        self.assertLessEqual(np.abs(b - f).max(), 1 / 510 + 1e-6)
        self.assertEqual(b_bytes * 4, f_bytes)
        # Both write the same brain mask: the labels, not the maps, decide it.
        mf = np.asarray(nib.load(os.path.join(self.dir, "float_brain_mask.nii")).dataobj)
        mb = np.asarray(nib.load(os.path.join(self.dir, "byte_brain_mask.nii")).dataobj)
        np.testing.assert_array_equal(mf, mb)
        self.assertGreater(mf.sum(), 0)

    def test_upsampled_output_carries_the_new_grid(self):
        # Inputs at 3 mm, output at 1.5 mm on the canonical (RAS) grid. The
        # new grid keeps the outer edges of the old one: the corner half a
        # voxel before the first centre is the same world point.
        outs = []
        for name, src in (("ua.nii.gz", self.a), ("ub.nii.gz", self.b)):
            out = os.path.join(self.dir, name)
            r = run(SMALL + ["--spacing", "1.5", "--upsample", src, "-o", out])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("[upsample] full canonical at 1.500 mm", r.stderr)
            outs.append(read_labels(out))
        (img, lab), (img_b, lab_b) = outs
        R = nib.load(self.a).affine  # a is already RAS: its affine is the canonical one
        Rp = img.affine
        np.testing.assert_allclose(np.diag(Rp)[:3], 1.5)
        np.testing.assert_allclose(Rp[:3, :3] - np.diag(np.diag(Rp)[:3]), 0.0)
        corner = [-0.5, -0.5, -0.5, 1.0]
        np.testing.assert_allclose(Rp @ corner, R @ corner, atol=1e-4)
        self.assertEqual(img.shape, tuple(2 * n for n in nib.load(self.a).shape))
        # The LAS copy lands on the same canonical grid with the same labels.
        np.testing.assert_allclose(img_b.affine, Rp, atol=1e-5)
        np.testing.assert_array_equal(lab_b, lab)

    def test_spacing_the_model_declares_unless_one_is_given(self):
        # bands18_1_5mm.onnx declares spacing_mm 1.5. The upsampled output of
        # a 1 mm image of 12 x 9 x 6 voxels has (12, 9, 6) mm / t voxels at
        # spacing t, on an affine of voxel size t. A grid coarser than the
        # input on some axis is no upsampling: a warning names both sizes.
        src = os.path.join(self.dir, "one_mm.nii.gz")
        data = np.random.RandomState(1).rand(12, 9, 6).astype(np.float32) * 100 + 1
        nib.save(nib.Nifti1Image(data, np.eye(4)), src)
        fine = os.path.join(self.dir, "fine.nii.gz")  # 0.88 mm in plane, 1.2 mm between slices
        nib.save(nib.Nifti1Image(data, np.diag([0.88, 0.88, 1.2, 1])), fine)
        model = os.path.join(MODELS, "bands18_1_5mm.onnx")
        coarser = "upsampling to %s mm gives a grid coarser than the input's voxels of %s mm"
        # (input, extra arguments, spacing, shape, [spacing] lines, the warning or None)
        cases = [
            (src, [], 1.5, (8, 6, 4), ["[spacing]  1.5 mm, declared by the model"], coarser % ("1.5", "1 x 1 x 1")),
            (src, ["--spacing", "3"], 3.0, (4, 3, 2), [], coarser % ("3", "1 x 1 x 1")),
            (src, ["--spacing", "1"], 1.0, (12, 9, 6), [], None),      # the input's own size
            (src, ["--spacing", "0.5"], 0.5, (24, 18, 12), [], None),  # finer
            (fine, ["--spacing", "1"], 1.0, (11, 8, 7), [], coarser % ("1", "0.88 x 0.88 x 1.2")),
        ]
        for image, extra, spacing, shape, spacing_lines, warning in cases:
            with self.subTest(image=image, extra=extra):
                out = os.path.join(self.dir, "up.nii.gz")
                r = run(["--models", model, "--compute", "cpu", "--threads", "2", "--patch", "32,32,32",
                         "--upsample", image, "-o", out] + extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([l for l in r.stderr.splitlines() if l.startswith("[spacing]")], spacing_lines)
                if warning:
                    self.assertIn("[warn]     " + warning, r.stderr)
                else:
                    self.assertNotIn("coarser", r.stderr)
                img = nib.load(out)
                self.assertEqual(img.shape, shape)
                np.testing.assert_allclose(np.diag(img.affine)[:3], spacing)

    def test_failures_leave_existing_files_alone(self):
        keep = os.path.join(self.dir, "keep.nii.gz")
        with open(keep, "wb") as f:
            f.write(b"previous result")
        before = sorted(os.listdir(self.dir))
        r = run(SMALL + [self.c, "-o", keep, "--quiet"])
        self.assertEqual(r.returncode, 1)
        self.assertIn(self.c + " failed:", r.stderr)
        with open(keep, "rb") as f:
            self.assertEqual(f.read(), b"previous result")
        self.assertEqual(sorted(os.listdir(self.dir)), before)  # no temporary left
        # A missing output folder is a command-line error, found before any
        # segmentation runs.
        missing = os.path.join(self.dir, "missing", "x.nii.gz")
        r = run(SMALL + [self.a, "-o", missing, "--quiet"])
        self.assertEqual(r.returncode, 2)
        self.assertIn("output folder does not exist: " + os.path.dirname(missing), r.stderr)
        # A model that does not exist fails every input, before any is read.
        r = run(SMALL + ["--models", os.path.join(self.dir, "none.onnx"), self.a, "--outdir", self.dir])
        self.assertEqual(r.returncode, 1)
        self.assertNotIn("a_labels.nii.gz", os.listdir(self.dir))

    def test_command_line_errors(self):
        a_labels = os.path.join(self.dir, "a_labels.nii.gz")
        shutil.copy(self.a, a_labels)
        cases = [
            (["--classes", "foo", self.a], "opts.classes string must be 'spm' (got 'foo')"),
            (["--tpm-t", "0", self.a], "opts.tpm_t must be > 0"),
            (["--patch", "64,64", self.a], "--patch needs three integers PZ,PY,PX"),
            (["--spacing", "-1", self.a], "opts.spacing must be a positive number"),
            (["--bogus", self.a], "unknown option '--bogus'"),
            (["--upsampel", self.a], "unknown option '--upsampel'; did you mean '--upsample'?"),
            ([], "no input image given"),
            ([self.a, "-o", self.a], "is an input; refusing to overwrite it"),  # -o is the input
            ([self.a, a_labels], "is an input; refusing to overwrite it"),  # a's output is an input
            ([self.a, "--volumes", self.a], "is an input; refusing to overwrite it"),
            ([self.a, self.b, "-o", "x.nii.gz"], "-o names the output of one input"),
            ([self.a, "-o", "x.nii.gz", "--volumes", "./x.nii.gz"], "is also an image output"),
            (["--volume", "-1", self.a], "--volume expects a volume number, counting from 1 (got '-1')"),
            # the writer tells compression by the name: others are refused
            ([self.a, "-o", "x.img"], "unknown output file type (the name must end in .nii or .nii.gz): x.img"),
            ([self.a, "-o", "x.nii.Gz"], "unknown output file type"),
        ]
        before = {p: os.path.getmtime(os.path.join(self.dir, p)) for p in os.listdir(self.dir)}
        for args, message in cases:
            r = run(args, cwd=self.dir)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertEqual(r.stdout, "")
            self.assertTrue(r.stderr.startswith("korvane-seg: "), r.stderr)
            self.assertIn(message, r.stderr.splitlines()[0])
        after = {p: os.path.getmtime(os.path.join(self.dir, p)) for p in os.listdir(self.dir)}
        self.assertEqual(after, before)  # nothing written, nothing replaced

    def test_forms_people_have_and_their_space(self):
        # The same voxels and world as a.nii.gz in other forms give a's
        # labels, and each output carries its input's space: codes (MNI, 4),
        # both forms, units and description, as nibabel reads them.
        src = nib.load(self.a)
        data = np.asarray(src.dataobj)
        want = self.labels_of(self.a, "want.nii.gz")
        named = {}
        two = nib.Nifti2Image(data.astype(np.int16), src.affine, header=nib.Nifti2Header(endianness=">"))
        two.set_sform(src.affine, code=4)
        two.set_qform(src.affine, code=4)
        two.header.set_xyzt_units("mm", "sec")
        two.header["descrip"] = b"MNI input"
        named["two_be.nii.gz"] = two
        pair = nib.Nifti1Pair(data, src.affine)
        pair.set_qform(src.affine, code=3)
        named["pair.img.gz"] = pair
        for name, img in named.items():
            with self.subTest(name=name):
                path = os.path.join(self.dir, name)
                img.to_filename(path)
                out = os.path.join(self.dir, name.split(".")[0] + "_labels.nii.gz")
                r = run(SMALL + [path, "--outdir", self.dir, "--quiet"])
                self.assertEqual(r.returncode, 0, r.stderr)
                got = nib.load(out)
                np.testing.assert_array_equal(np.asarray(got.dataobj), want)
                inp = nib.load(path)
                for field in ("sform_code", "qform_code", "xyzt_units", "descrip"):
                    self.assertEqual(got.header[field], inp.header[field], field)
                np.testing.assert_allclose(got.affine, inp.affine, atol=1e-4)
        # A 4-D input: volumes count from 1, as korvane_read(path, n) counts
        # them (nibabel's [..., n - 1]). The first by default, with a
        # warning; --volume 2 the second; --volume 0, how scripts once asked
        # for the first, still gives the first, with a warning.
        four = os.path.join(self.dir, "four.nii")
        nib.save(nib.Nifti1Image(np.stack([data[::-1, ::-1], data], axis=-1), src.affine), four)
        first = self.labels_of(os.path.join(self.dir, "a_flipped.nii.gz"), "first.nii.gz",
                               nib.Nifti1Image(data[::-1, ::-1], src.affine))
        self.assertFalse(np.array_equal(first, want))
        # (extra arguments, labels, texts on standard error, texts not on it)
        volumes = [
            ([], first, ["[warn]", four + " has 2 volumes; segmenting volume 1, the first (choose one with "
                         "--volume N, from 1)"], ["(counting from 1)"]),
            (["--volume", "1"], first, ["[input]    volume 1 of 2 (counting from 1)"], ["[warn]"]),
            (["--volume", "2"], want, ["[input]    volume 2 of 2 (counting from 1)"], ["[warn]"]),
            (["--volume", "0"], first, ["--volume 0 is read as --volume 1, the first volume: volumes "
                                        "count from 1, as korvane_read counts them"], ["segmenting volume"]),
        ]
        for args, labels, present, absent in volumes:
            with self.subTest(volume=args):
                out = os.path.join(self.dir, "four_labels.nii.gz")
                r = run(SMALL + [four] + args + ["-o", out])
                self.assertEqual(r.returncode, 0, r.stderr)
                np.testing.assert_array_equal(read_labels(out)[1], labels)
                for text in present:
                    self.assertIn(text, r.stderr)
                for text in absent:
                    self.assertNotIn(text, r.stderr)
        r = run(SMALL + [four, "--volume", "3", "-o", os.path.join(self.dir, "v3.nii.gz")])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("volume 3 does not exist: " + four + " has 2 volumes (1 to 2)", r.stderr)

    def labels_of(self, path, name, image=None):
        if image is not None:
            nib.save(image, path)
        out = os.path.join(self.dir, name)
        r = run(SMALL + [path, "-o", out, "--quiet"])
        self.assertEqual(r.returncode, 0, r.stderr)
        return read_labels(out)[1]

    def test_help_and_version_on_stdout(self):
        r = run(["--help"])
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Usage: korvane-seg [options] INPUT.nii[.gz]..."))
        for option in ("--models", "--compute", "--threads", "--spacing", "--classes", "--tpm", "--tpm-t",
                       "--upsample", "--patch", "--lowmem", "--arena", "--gpu", "--quiet", "--volumes",
                       "--outdir", "--tpm-uint8", "_brain_mask"):
            self.assertIn(option, r.stdout)
        r = run(["--version"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "korvane-seg v0.2.0\n", ""))


OCTAVE_SCRIPT = r"""
n = [%(shape)s];
f = fopen('%(raw)s', 'r'); img = reshape(fread(f, prod(n), 'single=>single'), n); fclose(f);
A = dlmread('%(affine)s');
base = struct('spacing', 1.5, 'patch', [64 64 64], 'thread', 2, 'compute', 'cpu', 'verbose', false);
labels = korvane(img, A, '%(model)s', base);
f = fopen('%(out)s/native.raw', 'w'); fwrite(f, labels, 'uint8'); fclose(f);
o = base; o.classes = 'spm'; o.tpm = true; o.tpm_t = 2;
maps = korvane(img, A, '%(model)s', o);
f = fopen('%(out)s/maps.raw', 'w'); fwrite(f, maps, 'single'); fclose(f);
o = base; o.upsample = true;
[up, Rp] = korvane(img, A, '%(model)s', o);
f = fopen('%(out)s/up.raw', 'w'); fwrite(f, up, 'uint8'); fclose(f);
dlmwrite('%(out)s/up_size.txt', size(up));
dlmwrite('%(out)s/up_affine.txt', Rp, 'precision', '%%.9g');
"""


def peak_run(args):
    """Runs korvane-seg under /usr/bin/time; returns (result, peak resident MB)."""
    r = subprocess.run(["/usr/bin/time", "-f", "peak_kb=%M", SEG] + args, capture_output=True, text=True,
                       timeout=600)
    peak = re.search(r"peak_kb=(\d+)", r.stderr)
    return r, int(peak.group(1)) / 1024.0


def sphere(n, centre, radius, pad=0):
    """A sphere of intensity 100 with a one-voxel soft edge in an n^3 grid,
    preceded by `pad` empty planes along the first axis."""
    g = np.mgrid[0:n, 0:n, 0:n].astype(float)
    r = np.sqrt(((g - np.asarray(centre, float)[:, None, None, None]) ** 2).sum(0))
    vol = np.zeros((n + pad, n, n), np.float32)
    vol[pad:] = np.clip(radius - r, 0, 1) * 100
    return vol


class Hostile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korv_hostile_")
        self.small = os.path.join(self.dir, "small.nii.gz")
        nib.save(nib.Nifti1Image(np.random.RandomState(0).rand(8, 8, 8).astype(np.float32) * 100, np.eye(4)),
                 self.small)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def out(self, name="out.nii.gz"):
        return os.path.join(self.dir, name)

    def test_memory_follows_the_image(self):
        # Regressions: an 8^3 image was padded to the default 256x256x192 tile
        # (2.8 GB), and a class count the model lacks was found only after
        # classes x grid floats were zero-filled (9.8 GB for 100 classes).
        cases = [
            ([], 0),
            (["--classes", "100"], 1),
            (["--tpm"], 0),
            (["--upsample"], 0),
        ]
        for extra, code in cases:
            with self.subTest(extra=extra):
                r, peak_mb = peak_run(["--models", BANDS, "--compute", "cpu", "--threads", "2", self.small,
                                       "-o", self.out()] + extra)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertLess(peak_mb, 400, r.stderr)
                if code:
                    self.assertIn("declares num_classes=18 but caller passed num_classes=100", r.stderr)
                else:
                    self.assertIn("patch (64,64,64)", r.stderr)  # 8 mm at 0.75 mm, to the next multiple of 64

    def test_blank_images_are_background_without_inference(self):
        shape = (9, 10, 11)
        cases = [
            ("zeros", np.zeros(shape, np.float32), [], 0, "has no non-zero voxels"),
            ("NaN", np.full(shape, np.nan, np.float32), [], 0, "has no non-zero voxels"),
            ("constant", np.full(shape, 7, np.float32), [], 0, "holds the single value 7"),
            # Files keep 0 for background with the six classes too.
            ("constant, six classes", np.full(shape, 7, np.float32), ["--classes", "spm"], 0, "holds the single value 7"),
        ]
        for name, data, extra, background, warning in cases:
            with self.subTest(name):
                src = self.out("blank.nii")
                nib.save(nib.Nifti1Image(data, np.eye(4)), src)
                r = run(SMALL + [src, "-o", self.out()] + extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("[warn]     the image " + warning, r.stderr)
                self.assertNotIn("[tile]", r.stderr)
                _, lab = read_labels(self.out())
                self.assertEqual(lab.shape, shape)
                self.assertTrue((lab == background).all())

    def test_upsampled_output_sits_on_its_affine(self):
        # Regression: the resampled crop was placed at a rounded offset, up to
        # half an output voxel (0.375 mm here) off, depending on where the
        # non-zero box began. Empty planes in front move the box, never the
        # labels in world space.
        threshold = os.path.join(MODELS, "threshold2.onnx")
        centre = np.array([16.6, 17.2, 16.9])
        found = []
        for pad in range(4):
            with self.subTest(pad=pad):
                src = self.out("sphere.nii.gz")
                A = np.eye(4)
                A[0, 3] = -pad  # the sphere stays where it is in world space
                nib.save(nib.Nifti1Image(sphere(34, centre, 10.5, pad), A), src)
                r = run(["--models", threshold, "--classes", "2", "--compute", "cpu", "--spacing", "0.75",
                         "--patch", "64,64,64", "--upsample", src, "-o", self.out(), "--quiet"])
                self.assertEqual(r.returncode, 0, r.stderr)
                img, lab = read_labels(self.out())
                voxels = np.argwhere(lab == 1).mean(axis=0)
                world = img.affine[:3, :3] @ voxels + img.affine[:3, 3]
                np.testing.assert_allclose(world, centre, atol=0.05)
                found.append((img, lab))
            with self.subTest(pad=pad, what="box and labels"):
                # The box: exactly the output voxels whose centres lie within
                # the crop's extent in world space. In maps, class 1 is > 0
                # inside the box (a softmax never reaches 0) and 0 outside.
                r = run(["--models", threshold, "--classes", "2", "--compute", "cpu", "--spacing", "0.75",
                         "--patch", "64,64,64", "--upsample", "--tpm", src, "-o", self.out("maps.nii.gz"),
                         "--quiet"])
                self.assertEqual(r.returncode, 0, r.stderr)
                maps = nib.load(self.out("maps.nii.gz"))
                p1 = np.asarray(maps.dataobj)[..., 1]
                data = sphere(34, centre, 10.5, pad)
                nonzero = np.argwhere(data != 0)
                lo, hi = nonzero.min(axis=0) - 0.5, nonzero.max(axis=0) + 0.5  # input voxel units
                ijk = np.indices(p1.shape).reshape(3, -1).T
                world = ijk @ maps.affine[:3, :3].T + maps.affine[:3, 3]
                src_vox = (world - A[:3, 3]) @ np.linalg.inv(A[:3, :3]).T
                inside = np.all((src_vox >= lo - 1e-6) & (src_vox < hi - 1e-6), axis=1).reshape(p1.shape)
                np.testing.assert_array_equal(p1 > 0, inside)
                # Labels against the sphere itself, away from its surface.
                dist = np.linalg.norm(world - centre, axis=1).reshape(lab.shape)
                np.testing.assert_array_equal(lab[dist < 9.0], 1)
                np.testing.assert_array_equal(lab[dist > 12.0], 0)
        # Three planes of 1 mm are exactly four output voxels of 0.75 mm.
        (img0, lab0), (img3, lab3) = found[0], found[3]
        np.testing.assert_allclose(img3.affine[:3, 3] + [3, 0, 0], img0.affine[:3, 3], atol=1e-4)
        np.testing.assert_array_equal(lab3[4:4 + lab0.shape[0]], lab0)

    def test_cuda_probe_is_quiet_without_the_provider(self):
        # The library's own "Failed to load library" error was printed as a
        # warning on every call, even with --quiet, and broke the probe's
        # line in two.
        # An ensemble of two networks on two images probed four times and
        # said so in eight lines; once per process is enough.
        second, other = self.out("bands_copy.onnx"), self.out("other.nii.gz")
        shutil.copy(BANDS, second)
        shutil.copy(self.small, other)
        outdir = self.out("ensemble")
        os.makedirs(outdir)
        one = ["--models", BANDS, self.small, "-o", self.out()]
        ensemble = ["--models", BANDS + "," + second, self.small, other, "--outdir", outdir]
        for files, extra in ((one, []), (one, ["--lowmem"]), (one, ["--quiet"]), (ensemble, [])):
            with self.subTest(files=files, extra=extra):
                r = run(["--compute", "auto", "--spacing", "3", "--patch", "32,32,32"] + files + extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = r.stderr.splitlines()
                # An 8 mm cube of noise is no head: the input checks say so,
                # and nothing else warns.
                self.assertEqual([l for l in lines if l.startswith("[warn]") and not l.endswith(INPUT_CHECK)], [],
                                 r.stderr)
                unavailable = [l for l in lines if l.startswith("[cuda]     unavailable (")]
                if "--quiet" in extra:
                    self.assertEqual(unavailable, [])
                else:
                    self.assertEqual(len(unavailable), 1, r.stderr)
                    self.assertTrue(unavailable[0].endswith("); using CPU"), r.stderr)
                self.assertEqual([l for l in lines if l.startswith("[cuda]")], unavailable, r.stderr)

    def test_input_checks_warn_and_change_nothing(self):
        # The checks of a --bids run, as [warn] lines of a single-file run:
        # never an error, and the only lines of a quiet run. (That they
        # change no label: a --bids run, which turns them off, writes the
        # labels of a single-file run, bids_test.Dataset.)
        src = nib.load(BRAIN)
        full = np.asarray(src.dataobj).astype(np.int16)
        A3 = src.affine.copy()
        A3[:3, :3] *= 3
        A2 = src.affine.copy()
        A2[:3, :3] *= 2
        T = src.affine.copy()
        T[:3, 2] *= 5
        cases = [
            # name, voxels, affine, model, the input-check lines. threshold2
            # finds only grey matter, which leaves the contrast undecided.
            ("whole", full[::3, ::3, ::3], A3, THRESHOLD, []),
            # 33 x 41 x 25 voxels of 2 mm from the middle of the brain.
            ("cut", full[58:124:2, 68:150:2, 66:116:2], A2, THRESHOLD,
             ["the non-zero field of view is 66 x 82 x 50 mm, below 100 mm along 3 axes: too small for a whole brain"]),
            ("thick", full[:, :, ::5], T, THRESHOLD,
             ["voxels of 1.00 x 1.00 x 5.00 mm: the largest edge is 5.0 times the smallest (above 3) or above 4 mm"]),
            # bands18 labels the noise cube's brightest voxels grey matter and
            # its darkest white matter: not the order of a T1.
            ("noise", None, None, BANDS,
             ["the non-zero field of view is 8 x 8 x 8 mm, below 100 mm along 3 axes: too small for a whole brain",
              "mean intensity in white matter -1.575, grey matter 0.1671, CSF -1.208: not the T1 order white > "
              "grey > CSF (a FLAIR, T2 or PD image?)"]),
        ]
        for name, data, affine, model, notes in cases:
            with self.subTest(image=name):
                path = self.small if data is None else self.out(name + ".nii.gz")
                if data is not None:
                    nib.save(nib.Nifti1Image(data, affine), path)
                classes = ["--classes", "2"] if model == THRESHOLD else []
                r = run(["--models", model, "--compute", "cpu", "--threads", "2", "--spacing", "3", "--patch",
                         "32,32,32", path, "-o", self.out(), "--quiet"] + classes)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr.splitlines(), ["[warn]     " + note + INPUT_CHECK for note in notes])

    def test_broken_files_fail_with_the_reason(self):
        # Each file fails alone (exit 1) with what is wrong with it; a gzip
        # bomb costs no more memory than its header describes.
        def header(patches=()):
            """An 8^3 float header and data, with (offset, struct format, value)
            patches written over the saved bytes (nibabel would mend them)."""
            path = self.out("h.nii")
            nib.save(nib.Nifti1Image(np.ones((8, 8, 8), np.float32), np.eye(4)), path)
            with open(path, "rb") as f:
                raw = bytearray(f.read())
            for offset, fmt, value in patches:
                struct.pack_into(fmt, raw, offset, value)
            return bytes(raw)

        # pixdim[1] at 80, qform_code at 252, sform_code at 254, srow_x at 280
        cases = []
        for name, patches, message in (
                ("pixdim0.nii", [(80, "<f", 0.0), (252, "<h", 0), (254, "<h", 0)],
                 "NIfTI affine is singular (pixdim[1] = 0"),
                ("nansform.nii", [(280, "<f", float("nan")), (254, "<h", 1)],
                 "NIfTI sform holds a non-finite value")):
            path = self.out(name)
            with open(path, "wb") as f:
                f.write(header(patches))
            cases.append((path, message))
        analyze = self.out("analyze.hdr")
        nib.save(nib.AnalyzeImage(np.ones((8, 8, 8), np.float32), np.eye(4)), analyze)
        cases.append((analyze, "Analyze 7.5 files are not supported, only NIfTI-1 and NIfTI-2"))
        rgb = self.out("rgb.nii")
        colours = np.zeros((8, 8, 8), dtype=[("R", "u1"), ("G", "u1"), ("B", "u1")])
        nib.save(nib.Nifti1Image(colours, np.eye(4)), rgb)
        cases.append((rgb, "unsupported NIfTI datatype: 128 (RGB24 colour)"))
        page = self.out("page.nii")
        with open(page, "w") as f:
            f.write("<!DOCTYPE html><html><body>" + "x" * 400 + "</body></html>")
        cases.append((page, "not a NIfTI file: it starts with text"))
        bomb = self.out("bomb.nii.gz")
        import gzip
        raw = header()[:352]
        with gzip.open(bomb, "wb", compresslevel=1) as f:
            f.write(raw)
            zeros = b"\0" * (1 << 24)
            for _ in range(32):  # 512 MiB behind an 8^3 header
                f.write(zeros)
        cases.append((bomb, "NIfTI gzip stream decodes to more than its header describes"))
        for path, message in cases:
            with self.subTest(path=os.path.basename(path)):
                r, peak_mb = peak_run(SMALL + [path, "-o", self.out()])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(path + " failed: " + message, r.stderr)
                self.assertLess(peak_mb, 200)
                self.assertFalse(os.path.exists(self.out()))

    def test_out_of_memory_is_a_sentence(self):
        # Regression: allocation failures surfaced as bare library words
        # ("std::bad_alloc", "vector::reserve"). Address-space limits make the
        # real brain at the default spacing fail in the score buffers.
        import resource
        for limit_mb in (1200, 1800):
            with self.subTest(limit_mb=limit_mb):
                def limit():
                    resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))
                r = subprocess.run([SEG, "--models", BANDS, "--compute", "cpu", "--threads", "2", BRAIN, "-o",
                                    self.out(), "--quiet"], capture_output=True, text=True, timeout=600,
                                   preexec_fn=limit)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, r"failed: out of memory .*(opts.patch|opts.spacing)")
                self.assertNotIn("bad_alloc", r.stderr)
                self.assertNotIn("vector::", r.stderr)

    def test_thread_count_from_the_cpu_set(self):
        # Regression: under taskset the automatic count was the machine's
        # (15 threads on 2 CPUs, every pool oversubscribed).
        if shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < 3:
            self.skipTest("needs taskset and a mask of 3 or more CPUs")
        cpus = sorted(os.sched_getaffinity(0))[:2]
        auto = SMALL[:SMALL.index("--threads")] + SMALL[SMALL.index("--threads") + 2:]
        r = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), SEG] + auto + [self.small, "-o", self.out()],
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("[korvane]  v0.2.0  device=cpu  threads=2 (CPU set)", r.stderr)
        # A count given is the count used, without a note.
        r = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), SEG] + SMALL + [self.small, "-o", self.out()],
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"\[korvane\]  v0\.2\.0  device=cpu  threads=2(  no-arena)?\n")

    def test_refused_before_any_work(self):
        # Each is refused with the reason; exit 2 for options, 1 for an input.
        transposed = self.out("transposed.nii")
        img = nib.Nifti1Image(np.ones((8, 8, 8), np.float32), np.eye(4))
        nib.save(img, transposed)
        cases = [
            (["--patch", "2097152,2097152,4194304"], 2, "opts.patch must hold three extents"),
            (["--classes", "300"], 2, "opts.classes must be 'spm' or a class count from 1 to 256"),
            # Worded as the module words them (tests/host/hostile_input_test.m).
            (["--classes", "17.5"], 2,
             "opts.classes must be 'spm' or a class count from 1 to 256 (labels are uint8; got 17.5)"),
            (["--classes", "nan"], 2,
             "opts.classes must be 'spm' or a class count from 1 to 256 (labels are uint8; got nan)"),
            # Devices nobody has ran on the CPU without a word.
            (["--compute", "gpu"], 2, "opts.compute must be 'auto', 'cpu' or 'cuda' (got 'gpu')"),
            (["--compute", "CPU"], 2, "opts.compute must be 'auto', 'cpu' or 'cuda' (got 'CPU')"),
            (["--compute", ""], 2, "opts.compute must be 'auto', 'cpu' or 'cuda' (got '')"),
            (["--tpm-t", "nan"], 2, "opts.tpm_t must be a finite number > 0"),
            (["--spacing", "1e-30"], 1, "opts.spacing = 1e-30 mm resamples the image to"),
            (["--spacing", "1e30"], 1, "an empty grid"),
            (["-o", self.dir], 2, "is a folder; give a file name"),
        ]
        for extra, code, message in cases:
            with self.subTest(extra=extra):
                args = ["--models", BANDS, "--compute", "cpu", self.small] + extra
                if "-o" not in extra:
                    args += ["-o", self.out()]
                r, peak_mb = peak_run(args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertLess(peak_mb, 200)
                self.assertFalse(os.path.exists(self.out()))


class AgainstModule(unittest.TestCase):
    """The module in the real host is the oracle: it takes the voxels and the
    affine exactly as nibabel reads them from the file."""

    CLI = ["--compute", "cpu", "--threads", "2", "--spacing", "1.5", "--patch", "64,64,64", "--quiet"]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="korv_cli_module_")
        cls.model = os.environ["KORVANE_BRAIN_MODEL"]
        src = nib.load(BRAIN)
        cls.shape = src.shape
        raw = os.path.join(cls.dir, "img.raw")
        np.asarray(src.dataobj).astype(np.float32).ravel(order="F").tofile(raw)
        affine = os.path.join(cls.dir, "affine.txt")
        np.savetxt(affine, src.affine, fmt="%.9g", delimiter=",")
        script = OCTAVE_SCRIPT % dict(shape=" ".join(map(str, cls.shape)), raw=raw, affine=affine,
                                      model=cls.model, out=cls.dir)
        subprocess.run(["octave-cli", "--norc", "--no-history", "--no-window-system", "--eval",
                        "addpath('%s'); %s" % (os.environ["KORVANE_MEX_DIR"], script)],
                       check=True, timeout=900)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def segment(self, name, extra):
        out = os.path.join(self.dir, name)
        r = run(self.CLI + ["--models", self.model] + extra + [BRAIN, "-o", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        return nib.load(out)

    def module(self, name, dtype, shape):
        return np.fromfile(os.path.join(self.dir, name), dtype=dtype).reshape(shape, order="F")

    def test_native_labels(self):
        img = self.segment("native.nii.gz", [])
        want = self.module("native.raw", np.uint8, self.shape)
        got = np.asarray(img.dataobj)
        self.assertGreaterEqual(len(np.unique(want)), 4)  # background and three tissues
        np.testing.assert_array_equal(got, want)

    def test_six_class_probability_maps(self):
        img = self.segment("maps.nii.gz", ["--classes", "spm", "--tpm", "--tpm-t", "2"])
        want = self.module("maps.raw", np.float32, self.shape + (6,))
        # The host returns SPM's order (GM ... background last); the file
        # keeps volume k for the class of label k, background first.
        np.testing.assert_array_equal(np.asarray(img.dataobj), np.roll(want, 1, axis=3))

    def test_six_classes_follow_the_legend_on_the_brain(self):
        # Anchors on a real brain, from the class legend rather than the
        # mapping table: voxels whose model class is grey matter (1), white
        # matter (2) or CSF (3) get the file's tissue codes 1, 2 and 3;
        # outside the brain 0, background, as in the 18-class file.
        labels = np.asarray(self.segment("native18.nii.gz", []).dataobj)
        tissues = np.asarray(self.segment("spm.nii.gz", ["--classes", "spm"]).dataobj)
        self.assertTrue((labels[tuple(np.zeros(3, int))] == 0) and (tissues[tuple(np.zeros(3, int))] == 0))
        for model_class, tissue in ((1, 1), (2, 2), (3, 3)):
            where = labels == model_class
            self.assertGreater(where.sum(), 1000, model_class)
            self.assertGreater((tissues[where] == tissue).mean(), 0.99, model_class)
        self.assertTrue((tissues[labels == 0] == 0).all())

    def test_upsampled_labels_and_affine(self):
        img = self.segment("up.nii.gz", ["--upsample"])
        size = tuple(int(v) for v in np.loadtxt(os.path.join(self.dir, "up_size.txt"), delimiter=","))
        want = self.module("up.raw", np.uint8, size)
        np.testing.assert_array_equal(np.asarray(img.dataobj), want)
        Rp = np.loadtxt(os.path.join(self.dir, "up_affine.txt"), delimiter=",")
        np.testing.assert_array_equal(img.affine, Rp.astype(np.float32).astype(np.float64))
        # The output stays in the input's space (ch2bet's sform code).
        self.assertEqual(int(img.header["sform_code"]), int(nib.load(BRAIN).header["sform_code"]))


if __name__ == "__main__":
    unittest.main()
