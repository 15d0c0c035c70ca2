"""The training subjects as tissue-code maps and images, 1 mm, in korvane's
canonical layout (RAS, arrays indexed z, y, x).

Tissue codes are finer than the classes the networks learn, so that
synthetic images can give each tissue its own intensity:
  0 background, 1 CSF, 2 grey matter, 3 white matter, 4 fat,
  5 muscle/skin, 6 skin, 7 skull, 8 glial matter, 9 connective tissue (dura,
  vessels).
These are the codes of the BrainWeb model of the Colin27 head, used as they
are. The ICBM 2009a template has grey- and white-matter maps only: its
brain gets codes 1 to 3 from the maps (CSF is the rest of the brain); a
synthetic sample draws a head of layered shells around it (synth.Shells):
nothing better exists for it.

Classes (index: model channel): 0: 0 background, 1: 1 grey matter,
2: 2 white matter, 3: 3 CSF, 4: 13 bone, 5: 14 soft tissue.
"""
import os

import nibabel as nib
import numpy as np
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
SHARED = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "data", "train"))
MRICRON = "/usr/share/mricron/templates"

BG, CSF, GM, WM, FAT, MUSCLE, SKIN, SKULL, GLIAL, CONNECTIVE = range(10)
N_CODES = 10
# Tissue code -> class index.
CODE_TO_CLASS = np.array([0, 3, 1, 2, 5, 5, 5, 4, 1, 5], np.int64)
BRAIN_CODES = (CSF, GM, WM, GLIAL)
CLASS_NAMES = ("background", "grey matter", "white matter", "CSF", "bone", "soft tissue")


def canonical(path, dtype=np.float32):
    """A NIfTI file as a RAS array indexed (z, y, x), and its RAS affine."""
    img = nib.as_closest_canonical(nib.load(path))
    return np.ascontiguousarray(np.asarray(img.dataobj, dtype=dtype).transpose(2, 1, 0)), img.affine


class Subject:
    """One training subject: `image` (float32, the real scan), `codes`
    (uint8 tissue codes), `brain` (bool, a tight brain mask) and whether the
    codes describe a whole head."""

    def __init__(self, name, image, codes, brain, head):
        self.name, self.image, self.codes, self.brain, self.head = name, image, codes, brain, head


def tight_brain(codes):
    """The brain as a tight skull-stripping would keep it: grey and white
    matter closed over the sulci and filled, with the CSF inside."""
    tissue = np.isin(codes, (GM, WM, GLIAL))
    closed = ndimage.binary_closing(tissue, ndimage.generate_binary_structure(3, 1), iterations=3)
    closed = ndimage.binary_fill_holes(closed)
    return closed & np.isin(codes, BRAIN_CODES)


def colin27():
    """Colin27: ch2.nii.gz with the BrainWeb labels (180x216x180 of its
    181x217x181 grid, voxel for voxel)."""
    image, aff = canonical(os.path.join(MRICRON, "ch2.nii.gz"))
    raw = nib.load(os.path.join(SHARED, "brainweb_colin27", "labels.nii.gz"))
    if not np.allclose(raw.affine, nib.load(os.path.join(MRICRON, "ch2.nii.gz")).affine, atol=1e-3):
        raise RuntimeError("BrainWeb labels and ch2.nii.gz do not share an affine")
    full = np.zeros(nib.load(os.path.join(MRICRON, "ch2.nii.gz")).shape, np.uint8)
    lab = np.asarray(raw.dataobj, np.uint8)
    full[:lab.shape[0], :lab.shape[1], :lab.shape[2]] = lab
    codes = nib.as_closest_canonical(nib.Nifti1Image(full, raw.affine))
    codes = np.ascontiguousarray(np.asarray(codes.dataobj, np.uint8).transpose(2, 1, 0))
    return Subject("colin27", image, codes, tight_brain(codes), True)


def icbm():
    """The ICBM 2009a template: its T1 and codes from its grey/white maps."""
    d = os.path.join(SHARED, "icbm152_2009a_sym")
    t1, _ = canonical(os.path.join(d, "t1.nii.gz"))
    gm, _ = canonical(os.path.join(d, "gm.nii.gz"))
    wm, _ = canonical(os.path.join(d, "wm.nii.gz"))
    gm, wm = gm / 255.0, wm / 255.0
    csf = np.clip(1.0 - gm - wm, 0, 1)
    codes = np.array([GM, WM, CSF], np.uint8)[np.argmax(np.stack([gm, wm, csf]), 0)]
    codes[t1 == 0] = BG
    return Subject("icbm", t1, codes, t1 > 0, False)


def load(cache_dir):
    """Both subjects, cached as one .npz in cache_dir."""
    os.makedirs(cache_dir, exist_ok=True)
    path = os.path.join(cache_dir, "sources_v2.npz")
    if os.path.exists(path):
        z = np.load(path)
        return {n: Subject(n, z[n + "_image"], z[n + "_codes"], z[n + "_brain"], bool(z[n + "_head"]))
                for n in ("colin27", "icbm")}
    out = {"colin27": colin27(), "icbm": icbm()}
    np.savez_compressed(path, **{n + "_" + k: getattr(s, k) for n, s in out.items()
                                 for k in ("image", "codes", "brain", "head")})
    return out
