"""Training labels derived from the offline images.

Tissue labels inside the brain come from a classical teacher: a three-class
Gaussian mixture fitted by EM on the brain's intensities, followed by a
Potts Markov random field solved with iterated conditional modes. Outside
the brain of the whole-head Colin27 image, the head is split by intensity
and morphology into bone (dark: skull, sinuses) and soft tissue (scalp,
muscle, fat, eyes); everything outside the head is background.

Classes (model channel numbers): 0 background, 1 grey matter, 2 white
matter, 3 CSF, 13 bone, 14 soft tissue.
"""
import os

import nibabel as nib
import numpy as np
from scipy import ndimage

BG, GM, WM, CSF, BONE, SOFT = 0, 1, 2, 3, 13, 14

MRICRON = "/usr/share/mricron/templates"
HERE = os.path.dirname(os.path.abspath(__file__))
ICBM = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "data", "train",
                                     "icbm152_2009a_sym"))


def load(path):
    img = nib.load(path)
    return np.asarray(img.dataobj, dtype=np.float32), img.affine


def kmeans3(values, iters=50):
    """Centres of a three-class 1-D k-means, sorted: CSF, GM, WM on a T1."""
    v = values.astype(np.float64)
    c = np.percentile(v, [15, 50, 85])
    for _ in range(iters):
        a = np.argmin(np.abs(v[:, None] - c[None]), 1)
        c = np.array([v[a == k].mean() if np.any(a == k) else c[k] for k in range(3)])
    a = np.argmin(np.abs(v[:, None] - c[None]), 1)
    return np.sort(c), float(np.sqrt(np.mean((v - c[a]) ** 2)))


def gmm_mrf(image, mask, beta=0.5, iters=5):
    """Hard tissue labels (CSF, GM, WM) inside `mask`: a Gaussian mixture
    with one shared variance (its means from k-means, which tracks the
    probability maps of the ICBM template better than free variances do
    on these images) and a Potts MRF solved by iterated conditional modes."""
    mu, sd = kmeans3(image[mask])
    loglik = np.stack([-0.5 * ((image - mu[k]) / sd) ** 2 for k in range(3)])
    lab = np.argmax(loglik, 0)
    kernel = ndimage.generate_binary_structure(3, 1).astype(np.float32)
    kernel[1, 1, 1] = 0
    for _ in range(iters):
        energy = np.stack([loglik[k] + beta * ndimage.convolve(
            ((lab == k) & mask).astype(np.float32), kernel, mode="constant") for k in range(3)])
        lab = np.argmax(energy, 0)
    out = np.zeros(image.shape, np.uint8)
    names = np.array([CSF, GM, WM], np.uint8)
    out[mask] = names[lab[mask]]
    return out, (mu, sd)


def head_labels(head, brain_mask, tissue):
    """Whole-head labels: brain tissue inside the brain mask, bone and soft
    tissue elsewhere inside the head, background outside."""
    air = np.percentile(head[head > 0], 30) if np.any(head > 0) else 0
    fg = head > max(air * 0.5, 8.0)
    fg = ndimage.binary_opening(fg, iterations=1)
    lab, n = ndimage.label(fg)
    if n > 1:
        sizes = ndimage.sum(fg, lab, range(1, n + 1))
        fg = lab == (1 + int(np.argmax(sizes)))
    # Close the head and fill it slice by slice so the dark skull and
    # sinuses count as inside.
    fg = ndimage.binary_closing(fg, iterations=4)
    fg = ndimage.binary_fill_holes(fg)
    for axis in range(3):
        fg = np.stack([ndimage.binary_fill_holes(s) for s in np.moveaxis(fg, axis, 0)], 0)
        fg = np.moveaxis(fg, 0, axis)
    fg |= brain_mask
    out = np.zeros(head.shape, np.uint8)
    outside = fg & ~brain_mask
    # Split the non-brain head by intensity: the skull is dark, the scalp,
    # muscle and fat bright; the threshold sits between the darkest brain
    # class (CSF) and grey matter.
    csf = head[tissue == CSF]
    gm = head[tissue == GM]
    thr = 0.5 * (np.median(csf) + np.median(gm))
    smooth = ndimage.median_filter(head, size=3)
    bone = outside & (smooth < thr)
    out[outside] = SOFT
    out[bone] = BONE
    # Tiny islands of either class are absorbed by their surroundings.
    for cls, other in ((BONE, SOFT), (SOFT, BONE)):
        m = out == cls
        lab, n = ndimage.label(m)
        if n:
            sizes = ndimage.sum(m, lab, range(1, n + 1))
            small = np.isin(lab, 1 + np.nonzero(sizes < 30)[0])
            out[small] = other
    out[brain_mask] = tissue[brain_mask]
    return out


def derive(cache_dir):
    """Returns a dict name -> (image float32, labels uint8, brain mask bool)
    at 1 mm, cached as .npz in `cache_dir`."""
    os.makedirs(cache_dir, exist_ok=True)
    path = os.path.join(cache_dir, "labels_v1.npz")
    if os.path.exists(path):
        z = np.load(path)
        return {k: (z[k + "_img"], z[k + "_lab"], z[k + "_mask"])
                for k in ("colin_head", "icbm")}
    ch2, _ = load(os.path.join(MRICRON, "ch2.nii.gz"))
    bet, _ = load(os.path.join(MRICRON, "ch2bet.nii.gz"))
    mask = bet > 0
    tissue, params = gmm_mrf(bet, mask)
    print("colin27 teacher: means", np.round(params[0], 1), "sd", round(params[1], 1), flush=True)
    head = head_labels(ch2, mask, tissue)
    t1, _ = load(os.path.join(ICBM, "t1.nii.gz"))
    imask = t1 > 0
    itissue, iparams = gmm_mrf(t1, imask)
    print("icbm teacher: means", np.round(iparams[0], 1), "sd", round(iparams[1], 1), flush=True)
    out = {"colin_head": (ch2, head, mask), "icbm": (t1, itissue, imask)}
    np.savez_compressed(path, **{k + s: v[i] for k, v in out.items()
                                 for i, s in enumerate(("_img", "_lab", "_mask"))})
    return out


def teacher_vs_icbm_maps(icbm_labels):
    """Dice of the teacher against the ICBM probability maps (argmax of GM,
    WM and 1 - GM - WM inside the brain): a check of the teacher itself."""
    gm, _ = load(os.path.join(ICBM, "gm.nii.gz"))
    wm, _ = load(os.path.join(ICBM, "wm.nii.gz"))
    t1, _ = load(os.path.join(ICBM, "t1.nii.gz"))
    gm, wm = gm / 255.0, wm / 255.0
    csf = np.clip(1 - gm - wm, 0, 1)
    ref = np.array([GM, WM, CSF], np.uint8)[np.argmax(np.stack([gm, wm, csf]), 0)]
    ref[t1 == 0] = BG
    return {c: dice(icbm_labels == c, ref == c) for c in (GM, WM, CSF)}, ref


def dice(a, b):
    s = a.sum() + b.sum()
    return float(2.0 * np.logical_and(a, b).sum() / s) if s else 1.0


if __name__ == "__main__":
    import sys
    d = derive(sys.argv[1] if len(sys.argv) > 1 else "/tmp/korvane_train")
    for k, (img, lab, m) in d.items():
        print(k, img.shape, {int(c): int((lab == c).sum()) for c in np.unique(lab)})
    print("teacher vs icbm maps:", teacher_vs_icbm_maps(d["icbm"][1])[0])
