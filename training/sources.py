"""The training subjects as tissue-code maps and images, 1 mm, in korvane's
canonical layout (RAS, arrays indexed z, y, x).

Tissue codes are finer than the classes the networks learn, so that
synthetic images can give each tissue its own intensity:
  0 background, 1 CSF, 2 grey matter, 3 white matter, 4 fat,
  5 muscle/skin, 6 skin, 7 skull, 8 glial matter, 9 connective tissue (dura,
  vessels).
These are the codes of the BrainWeb model of the Colin27 head, used as they
are. The ICBM 2009a template has grey- and white-matter maps only: its
brain gets codes 1 to 3 from the maps (CSF is the rest of the brain). Its
scan is a stripped brain, so a synthetic image of it needs a head from
elsewhere: either layered shells drawn around the brain (synth.draw_shells)
or the tissues outside the brain of the Colin27 model, which lies in the
same MNI space (the two brains overlap at a Dice of 0.95 there). Only the
geometry of Colin27's head is used that way, never its image or brain.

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


def strip_to_mask(classes, mask):
    """`classes` (an array or tensor, changed in place and returned) as a
    skull-stripped image shows them: inside the mask whatever is not brain
    tissue is CSF (a stripped brain has no bone or soft tissue), outside
    it background. Grey matter, white matter and CSF are 1 to 3 both as
    class indices and as model channels, so either will do."""
    classes[mask & ((classes == 0) | (classes >= 4))] = 3
    classes[~mask] = 0
    return classes


def canonical(path, dtype=np.float32):
    """A NIfTI file as a RAS array indexed (z, y, x), and its RAS affine."""
    img = nib.as_closest_canonical(nib.load(path))
    return np.ascontiguousarray(np.asarray(img.dataobj, dtype=dtype).transpose(2, 1, 0)), img.affine


class Subject:
    """One training subject: `image` (float32, the real scan), `codes`
    (uint8 tissue codes), `brain` (bool, a tight brain mask), whether the
    codes describe a whole head, and for a brain-only subject optionally
    `head_codes`: the codes of a whole head around its brain, for synthetic
    images only (its scan has no head)."""

    def __init__(self, name, image, codes, brain, head, head_codes=None):
        self.name, self.image, self.codes, self.brain, self.head = name, image, codes, brain, head
        self.head_codes = head_codes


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


def icbm_head_from_colin27(brain_subject, head_subject):
    """Codes of a whole head for a brain-only subject: its own brain codes
    inside its brain, the head subject's tissues outside it. Both grids are
    1 mm in MNI space with axes aligned, so the head moves by a whole-voxel
    shift. Brain codes of the head subject that fall outside the brain
    become CSF: the rim between the two brains' edges."""
    a = nib.as_closest_canonical(nib.load(os.path.join(SHARED, "icbm152_2009a_sym", "t1.nii.gz"))).affine
    b = nib.as_closest_canonical(nib.load(os.path.join(MRICRON, "ch2.nii.gz"))).affine
    if not (np.allclose(a[:3, :3], np.eye(3)) and np.allclose(b[:3, :3], np.eye(3))):
        raise RuntimeError("expected 1 mm grids with axes aligned")
    shift = np.round(a[:3, 3] - b[:3, 3]).astype(int)[::-1]  # (z, y, x) index of our voxel 0 in theirs
    out = np.zeros_like(brain_subject.codes)
    src = head_subject.codes
    dst_sl, src_sl = [], []
    for axis in range(3):
        lo = max(0, -shift[axis])
        hi = min(out.shape[axis], src.shape[axis] - shift[axis])
        dst_sl.append(slice(lo, hi))
        src_sl.append(slice(lo + shift[axis], hi + shift[axis]))
    out[tuple(dst_sl)] = src[tuple(src_sl)]
    out[np.isin(out, BRAIN_CODES)] = CSF
    brain = brain_subject.brain
    out[brain] = brain_subject.codes[brain]
    return out


def load(cache_dir):
    """Both subjects, cached as one .npz in cache_dir."""
    os.makedirs(cache_dir, exist_ok=True)
    path = os.path.join(cache_dir, "sources_v3.npz")
    names = ("colin27", "icbm")
    if os.path.exists(path):
        z = np.load(path)
        return {n: Subject(n, z[n + "_image"], z[n + "_codes"], z[n + "_brain"], bool(z[n + "_head"]),
                           z[n + "_head_codes"] if n + "_head_codes" in z else None) for n in names}
    out = {"colin27": colin27(), "icbm": icbm()}
    out["icbm"].head_codes = icbm_head_from_colin27(out["icbm"], out["colin27"])
    fields = {n + "_" + k: getattr(s, k) for n, s in out.items() for k in ("image", "codes", "brain", "head")}
    fields["icbm_head_codes"] = out["icbm"].head_codes
    np.savez_compressed(path, **fields)
    return out


# Real 1.5 T scans with manual labels (../shared/data/train/ibsr18_train;
# keep its README's notice with anything derived). Their raters follow a
# convention of their own: CSF is only the ventricles, sulcal CSF lies inside
# the grey-matter label or is left 0 inside the stripped mask. A network
# taught those labels as they stand would call sulcal CSF grey matter, so a
# voxel's label becomes the set of classes it allows (a partial label):
IBSR_DIR = os.path.join(SHARED, "ibsr18_train")
IBSR_LABELLED = ("03", "04", "06", "07", "09", "17")
IBSR_UNLABELLED = ("02", "10", "15")
# Scanner/protocol group of each scan (by its in-plane voxel size).
IBSR_GROUP = {"02": "0.94 mm", "03": "0.94 mm", "04": "0.94 mm", "06": "0.94 mm", "07": "1.0 mm",
              "09": "1.0 mm", "10": "1.0 mm", "15": "0.84 mm", "17": "0.84 mm"}
# The labelled scans each training fold learns from and is validated on:
# each fold holds one scan of the low-contrast 1.0 mm group and leaves the
# other to its validation; fold 1 is validated on every group.
IBSR_FOLDS = {0: (("03", "07", "17"), ("04", "06", "09")), 1: (("04", "06", "09"), ("03", "07", "17"))}
# Target codes: the first four are the classes themselves (background, grey
# matter, white matter, CSF); then grey matter or CSF (a grey-matter label
# darker than the midpoint between the scan's CSF and grey matter: a
# partial-volume voxel that may be mostly CSF), and any brain tissue (0
# inside the mask: sulcal CSF or the mask's rim; never bone or soft tissue).
# The raters' codes (0 none, 1 CSF, 2 grey matter, 3 white matter) as classes, and back.
RATER_TO_CLASS = np.array([0, 3, 1, 2], np.uint8)
CLASS_TO_RATER = np.argsort(RATER_TO_CLASS).astype(np.uint8)
T_BG, T_GM, T_WM, T_CSF, T_GM_OR_CSF, T_BRAIN = range(6)
N_TARGETS = 6
# Allowed classes (background, grey matter, white matter, CSF, bone, soft
# tissue) of each target code.
TARGET_CLASSES = np.array([
    [1, 0, 0, 0, 0, 0],
    [0, 1, 0, 0, 0, 0],
    [0, 0, 1, 0, 0, 0],
    [0, 0, 0, 1, 0, 0],
    [0, 1, 0, 1, 0, 0],
    [0, 1, 1, 1, 0, 0],
], bool)


class LabelledScan:
    """A real stripped scan at 1 mm in the canonical layout: `image`
    (float32, zero outside its mask), `targets` (uint8 target codes, T_*),
    `labels` (uint8 classes as its raters gave them: 0 background, 1 grey
    matter, 2 white matter, 3 CSF; for scoring), and its group."""

    def __init__(self, name, image, targets, labels, group):
        self.name, self.image, self.targets, self.labels, self.group = name, image, targets, labels, group


def csf_gm_midpoint(image, labels):
    """Halfway between the median of the ventricles' core (one voxel in from
    their edge, away from partial volume) and the median of grey matter."""
    csf = labels == 1
    core = ndimage.binary_erosion(csf)
    csf = core if core.sum() >= 200 else csf
    return 0.5 * (float(np.median(image[csf])) + float(np.median(image[labels == 2])))


def ibsr_scan(number):
    """IBSR_<number> resampled to 1 mm (trilinear image, label shares
    interpolated and the largest kept). Labels outside the mask (image 0)
    count as background: korvane sees nothing there."""
    path = os.path.join(IBSR_DIR, "IBSR_%s.nii.gz" % number)
    img = nib.as_closest_canonical(nib.squeeze_image(nib.load(path)))
    zooms = np.array(img.header.get_zooms()[:3])[::-1]
    native = np.asarray(img.dataobj, np.float32).transpose(2, 1, 0)
    image = np.clip(ndimage.zoom(native, zooms, order=1), 0, None).astype(np.float32)
    mask = ndimage.zoom((native > 0).astype(np.float32), zooms, order=1) > 0.5
    image[~mask] = 0
    seg_path = os.path.join(IBSR_DIR, "IBSR_%s_seg.nii.gz" % number)
    if not os.path.exists(seg_path):
        return LabelledScan("ibsr" + number, image, None, None, IBSR_GROUP[number])
    seg = nib.as_closest_canonical(nib.squeeze_image(nib.load(seg_path)))
    raw = np.asarray(seg.dataobj, np.uint8).transpose(2, 1, 0)
    midpoint = csf_gm_midpoint(native, np.where(native > 0, raw, 0))
    shares = np.stack([ndimage.zoom((raw == k).astype(np.float32), zooms, order=1) for k in range(4)])
    rater = np.argmax(shares, 0).astype(np.uint8)  # 0 none, 1 CSF, 2 GM, 3 WM
    labels = RATER_TO_CLASS[rater]
    labels[~mask] = 0
    targets = np.full(image.shape, T_BRAIN, np.uint8)
    targets[labels == 2] = T_WM
    targets[labels == 3] = T_CSF
    targets[labels == 1] = np.where(image[labels == 1] > midpoint, T_GM, T_GM_OR_CSF)
    targets[~mask] = T_BG
    return LabelledScan("ibsr" + number, image, targets, labels, IBSR_GROUP[number])


def load_ibsr(cache_dir):
    """The labelled IBSR scans by number, cached as one .npz in cache_dir."""
    os.makedirs(cache_dir, exist_ok=True)
    path = os.path.join(cache_dir, "ibsr_v1.npz")
    if os.path.exists(path):
        z = np.load(path)
        return {n: LabelledScan("ibsr" + n, z[n + "_image"], z[n + "_targets"], z[n + "_labels"], IBSR_GROUP[n])
                for n in IBSR_LABELLED}
    out = {n: ibsr_scan(n) for n in IBSR_LABELLED}
    np.savez_compressed(path, **{n + "_" + k: getattr(s, k) for n, s in out.items()
                                 for k in ("image", "targets", "labels")})
    return out
