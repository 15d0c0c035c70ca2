"""Small synthetic stand-ins for the training data: two subjects in the
form of sources.load's cache (a whole head with BrainWeb codes, and a
brain-only one with a head of codes around it), and labelled scans as
IBSR files (rater codes 0 none, 1 CSF, 2 grey matter, 3 white matter),
each a few tens of voxels across so that a training step takes a moment.
"""
import os

import nibabel as nib
import numpy as np

from training import sources as S

SHAPE = (40, 48, 40)  # z, y, x
# (outer radius as a share of the head's, code) from the inside out.
HEAD_LAYERS = ((0.12, S.CSF), (0.45, S.WM), (0.62, S.GM), (0.67, S.CSF), (0.70, S.CONNECTIVE),
               (0.78, S.SKULL), (0.84, S.FAT), (0.90, S.MUSCLE), (0.96, S.SKIN))
# Mean intensity of each code in the images (T1-like).
T1_MEANS = np.array([0.0, 0.3, 0.55, 0.8, 1.0, 0.5, 0.35, 0.1, 0.55, 0.75], np.float32)
# Intensities of the scans' rater codes. Most grey matter is GREY_BRIGHT,
# so the CSF/grey midpoint is halfway between RATER_CSF and it; the darker
# grey matter and the unlabelled voxels lie close to it on either side, so
# that a midpoint a few units off moves them.
RATER_CSF, RATER_WM, GREY_DARK, GREY_BRIGHT, UNLABELLED_DARK, UNLABELLED_BRIGHT = 20.0, 90.0, 37.0, 60.0, 38.0, 42.0


def radius(shape, scale=1.0):
    """Each voxel's distance from the centre, a share of an ellipsoid's
    radii, with folds along one angle so that grey matter has sulci."""
    grids = np.meshgrid(*[np.linspace(-1, 1, n) for n in shape], indexing="ij")
    r = np.sqrt(sum(g * g for g in grids)) / scale
    angle = np.arctan2(grids[1], grids[2])
    return r * (1 + 0.04 * np.sin(7 * angle))


def head_codes(shape=SHAPE, scale=1.0):
    r = radius(shape, scale)
    codes = np.zeros(shape, np.uint8)
    for outer, code in reversed(HEAD_LAYERS):
        codes[r <= outer] = code
    codes[(r > 0.5) & (r <= 0.55) & (np.arange(shape[2]) < shape[2] // 2)] = S.GLIAL
    return codes


def image_of(codes, seed):
    rng = np.random.default_rng(seed)
    return (T1_MEANS[codes] * (1 + 0.03 * rng.standard_normal(codes.shape))).clip(0).astype(np.float32) * 100


def subjects():
    """{"colin27": a whole head, "icbm": a brain only, with head_codes}."""
    codes = head_codes()
    colin = S.Subject("colin27", image_of(codes, 1), codes, S.tight_brain(codes), True)
    other = head_codes(scale=1.04)
    brain = S.tight_brain(other)
    brain_codes = np.where(brain, other, S.BG).astype(np.uint8)
    around = codes.copy()
    around[np.isin(around, S.BRAIN_CODES)] = S.CSF
    around[brain] = brain_codes[brain]
    icbm = S.Subject("icbm", np.where(brain, image_of(other, 2), 0).astype(np.float32), brain_codes, brain, False,
                     around)
    return {"colin27": colin, "icbm": icbm}


def write_subjects(cache_dir):
    """The subjects as sources.load reads them back from cache_dir."""
    out = subjects()
    fields = {n + "_" + k: getattr(s, k) for n, s in out.items() for k in ("image", "codes", "brain", "head")}
    fields["icbm_head_codes"] = out["icbm"].head_codes
    np.savez_compressed(os.path.join(cache_dir, "sources_v3.npz"), **fields)
    return out


def rater_scan(shape=(36, 40, 34), seed=0):
    """An image (nibabel's x, y, z order) and its rater codes: white matter
    inside grey matter of two intensities with unlabelled voxels of two
    intensities in it, ventricles of CSF (large enough to keep a core after
    one erosion), zero outside the mask."""
    rng = np.random.default_rng(seed)
    r = radius(shape)
    raters = np.zeros(shape, np.uint8)
    raters[r <= 0.8] = 2
    raters[r <= 0.55] = 3
    raters[r <= 0.25] = 1
    image = np.zeros(shape, np.float32)
    image[raters == 1] = RATER_CSF
    image[raters == 3] = RATER_WM
    grey = raters == 2
    bright_grey = grey & (rng.random(shape) < 0.7)
    image[grey] = GREY_DARK
    image[bright_grey] = GREY_BRIGHT
    unlabelled = grey & (r > 0.7) & (rng.random(shape) < 0.3)
    raters[unlabelled] = 0
    image[unlabelled] = np.where(rng.random(int(unlabelled.sum())) < 0.5, UNLABELLED_DARK, UNLABELLED_BRIGHT)
    return image, raters


def write_ibsr(directory, numbers=S.IBSR_LABELLED, zooms=(1.0, 1.0, 1.0)):
    """IBSR_<n>.nii.gz and IBSR_<n>_seg.nii.gz of rater_scan for each number
    (1 mm, axes as RAS, so canonical order is the files' own)."""
    os.makedirs(directory, exist_ok=True)
    affine = np.diag(list(zooms) + [1.0])
    for k, n in enumerate(numbers):
        image, raters = rater_scan(seed=k)
        nib.save(nib.Nifti1Image(image, affine), os.path.join(directory, "IBSR_%s.nii.gz" % n))
        nib.save(nib.Nifti1Image(raters, affine), os.path.join(directory, "IBSR_%s_seg.nii.gz" % n))
