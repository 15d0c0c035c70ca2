"""Training samples: a subject deformed, its head kept or stripped in one of
many ways, its image either its own scan degraded or a synthetic image drawn
from its tissue codes, then prepared exactly as korvane's pipeline prepares
an image for a network (crop box of non-zero voxels, z-score over it, zero
padding to the network's multiple).

Synthetic images give every tissue code a random intensity in each sample
(mostly in a T1-like order, some in any order), blur the result for partial
volume, and then share the degradations of real images: a smooth bias
field, gamma, thick slices or low resolution, and noise. Together with
random affine and elastic deformations and atrophy (wider sulci, larger
ventricles) they teach a network to tell a tissue by its context and by its
relation to the other tissues of the same image rather than by an absolute
intensity.

Skull-stripped samples are masked tight, loose (a rim of 1 to 4 mm of CSF,
dura and whatever lies there), eroded, or loose with remnants of dura and
marrow, and set to zero outside the mask (korvane treats NaN outside a mask
as zero). Everything inside the mask that is not brain tissue is labelled
CSF: a stripped brain has no bone or soft tissue.

Every random choice comes from the generator passed in, so a sample is a
function of its seed.
"""
import math

import numpy as np
import torch
import torch.nn.functional as F
from scipy import ndimage

from . import sources as S

# T1-like intensity ranges per tissue code (image scaled so white matter is
# near 0.75). "narrow" were the first runs' ranges. In real T1 heads fat
# (scalp, marrow) is brighter than white matter, and the tissue between
# brain and bone (dura, vessels, marrow) can be anywhere from dark to as
# bright as white matter: in Colin27, scaled the same way, the medians are
# fat 1.10, dura/connective 0.80, muscle 0.53, skin 0.31, skull 0.12, CSF
# 0.34 and grey matter 0.57, where "narrow" gives connective tissue 0.1-0.5
# and fat 0.6-1.0. A network taught heads only by "narrow" took a real
# head's skull for CSF. "wide" covers both.
T1_RANGES = {
    "narrow": {
        S.BG: (0.0, 0.04), S.CSF: (0.05, 0.3), S.GM: (0.35, 0.55), S.WM: (0.62, 0.85), S.FAT: (0.6, 1.0),
        S.MUSCLE: (0.2, 0.5), S.SKIN: (0.3, 0.75), S.SKULL: (0.0, 0.2), S.GLIAL: (0.35, 0.6),
        S.CONNECTIVE: (0.1, 0.5),
    },
    "wide": {
        S.BG: (0.0, 0.04), S.CSF: (0.05, 0.4), S.GM: (0.35, 0.62), S.WM: (0.62, 0.85), S.FAT: (0.7, 1.3),
        S.MUSCLE: (0.25, 0.65), S.SKIN: (0.2, 0.75), S.SKULL: (0.0, 0.2), S.GLIAL: (0.35, 0.62),
        S.CONNECTIVE: (0.1, 0.95),
    },
}
# "alike": the wide ranges, and in a third of the T1-like images the head's
# soft tissues take the brightness of brain tissues, as real T1 heads show
# them: muscle as grey matter, skin as CSF, connective tissue and dura as
# white matter. Only where a tissue lies then tells it apart.
T1_RANGES["alike"] = T1_RANGES["wide"]
# "mixed": as "alike", and in half of the T1-like images each tissue of the
# head is, with even odds, split by a smooth random field into two parts of
# different brightness. A real head is not one brightness per tissue (fat
# between the muscles, marrow in the bone, vessels in the dura); a network
# that knew its muscle as one even grey took a real scalp's muscle for
# cortex.
T1_RANGES["mixed"] = T1_RANGES["wide"]
HEAD_CODES = (S.FAT, S.MUSCLE, S.SKIN, S.SKULL, S.CONNECTIVE)


def draw_shells(codes, brain, dist, rng):
    """A head of layered shells around a brain-only code map: the distance
    from the brain decides a rim of CSF with dura on its outside, the skull
    (its middle third marrow, coded fat, in some heads), muscle, fat and
    skin, each shell's thickness drawn per head."""
    out = codes.clone()
    outside = ~brain
    edges = np.cumsum([rng.uniform(0.5, 3.0), rng.uniform(0.5, 1.5), rng.uniform(3.0, 8.0),
                       rng.uniform(1.0, 6.0), rng.uniform(1.0, 5.0), rng.uniform(1.0, 2.5)])
    lo = 0.0
    for hi, code in zip(edges, (S.CSF, S.CONNECTIVE, S.SKULL, S.MUSCLE, S.FAT, S.SKIN)):
        out[outside & (dist > lo) & (dist <= hi)] = code
        lo = hi
    if rng.random() < 0.6:
        third = (edges[2] - edges[1]) / 3.0
        out[outside & (dist > edges[1] + third) & (dist <= edges[2] - third)] = S.FAT
    return out


def rotation(rng, max_deg):
    a = np.deg2rad(rng.uniform(-max_deg, max_deg, 3))
    cz, sz = math.cos(a[0]), math.sin(a[0])
    cy, sy = math.cos(a[1]), math.sin(a[1])
    cx, sx = math.cos(a[2]), math.sin(a[2])
    rz = np.array([[1, 0, 0], [0, cz, -sz], [0, sz, cz]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rx = np.array([[cx, -sx, 0], [sx, cx, 0], [0, 0, 1]])
    return rz @ ry @ rx


def deformation(rng, src_shape, out_shape, centre, strength=1.0):
    """Sampling grid [1, z, y, x, 3] (grid_sample's normalised x, y, z) of a
    random affine and elastic deformation: the output grid of out_shape,
    centred on the source point `centre` (z, y, x), 1 mm voxels before
    scaling."""
    src = np.array(src_shape, float)
    scale = np.exp(rng.normal(0, 0.08 * strength, 3)).clip(0.8, 1.25)
    rot = rotation(rng, 15 * strength if rng.random() < 0.85 else 35)
    shear = np.eye(3) + rng.normal(0, 0.03 * strength, (3, 3)) * (1 - np.eye(3))
    m = rot @ shear @ np.diag(1.0 / scale)
    axes = [torch.arange(n, dtype=torch.float32) - (n - 1) / 2.0 for n in out_shape]
    if rng.random() < 0.5:  # left-right mirror: x is the last axis
        axes[2] = -axes[2]
    # p = m u + centre, summed axis by axis: broadcasting three 1-D axes is
    # far cheaper than a matrix product over every voxel.
    views = [axes[0].view(-1, 1, 1), axes[1].view(1, -1, 1), axes[2].view(1, 1, -1)]
    p = torch.stack([sum(float(m[i, j]) * views[j] for j in range(3)) + float(centre[i]) for i in range(3)], -1)
    if rng.random() < 0.8:
        lattice = int(rng.integers(4, 9))
        sd = rng.uniform(1.0, 4.0) * strength
        coarse = torch.from_numpy(rng.normal(0, sd, (1, 3, lattice, lattice, lattice))).float()
        p += F.interpolate(coarse, size=tuple(out_shape), mode="trilinear",
                           align_corners=True)[0].permute(1, 2, 3, 0)
    g = 2.0 * p / torch.from_numpy(np.maximum(src - 1, 1)).float() - 1.0
    return g[..., [2, 1, 0]][None]


def warp(vol, grid, mode, padding="zeros"):
    t = torch.as_tensor(vol, dtype=torch.float32)[None, None]
    return F.grid_sample(t, grid, mode=mode, padding_mode=padding, align_corners=True)[0, 0]


def dilate(mask, r):
    """Dilation by a cube of side 2r + 1, one axis at a time."""
    if r <= 0:
        return mask
    v = mask[None, None].float()
    for k in ((2 * r + 1, 1, 1), (1, 2 * r + 1, 1), (1, 1, 2 * r + 1)):
        v = F.max_pool3d(v, k, stride=1, padding=tuple(s // 2 for s in k))
    return v[0, 0] > 0


def erode(mask, r):
    return ~dilate(~mask, r) if r > 0 else mask


def atrophy(codes, rng):
    """Wider sulci (grey matter next to CSF becomes CSF) and larger ventricles
    (deep CSF grows into the tissue around it)."""
    brain = (codes == S.GM) | (codes == S.WM) | (codes == S.GLIAL) | (codes == S.CSF)
    for _ in range(int(rng.integers(0, 3))):
        csf = codes == S.CSF
        grow = dilate(csf, 1) & ((codes == S.GM) | (codes == S.GLIAL))
        grow &= torch.from_numpy(rng.random(tuple(codes.shape)) < rng.uniform(0.3, 0.8))
        codes[grow] = S.CSF
    # Ventricles: CSF far inside the brain, blurred and thresholded, so it
    # grows smoothly and specks of CSF in the white matter stay small.
    if rng.random() < 0.7:
        deep = ((codes == S.CSF) & erode(brain, 12)).float()
        grown = (gaussian(deep, [rng.uniform(1.0, 3.0)] * 3) > rng.uniform(0.15, 0.35)) & erode(brain, 5)
        codes[grown] = S.CSF
    return codes


def smooth_field(rng, shape, lattice, sd):
    coarse = torch.from_numpy(rng.normal(0, sd, (1, 1) + (lattice,) * 3)).float()
    return F.interpolate(coarse, size=tuple(shape), mode="trilinear", align_corners=True)[0, 0]


def gaussian(v, sigmas):
    """Separable Gaussian blur of a [z, y, x] tensor, sigma per axis in voxels,
    kernel radius ceil(3 sigma), edges replicated. scipy's 1-D filters are an
    order of magnitude faster than a 1-channel conv3d on the CPU."""
    out = np.ascontiguousarray(v.detach().numpy(), dtype=np.float32)
    for axis, s in enumerate(sigmas):
        if s <= 0.05:
            continue
        out = ndimage.gaussian_filter1d(out, s, axis=axis, mode="nearest", truncate=math.ceil(3 * s) / s)
    return torch.from_numpy(out)


# Strengths of the degradations. "strong" was the first runs' recipe: bias
# fields that change intensity up to twofold across a head, gamma up to 2
# and a quarter of the contrasts in any order. A network this small spent
# itself on them (grey/white Dice 0.5 to 0.75 on its own degraded training
# samples); "realistic" keeps to what scanners produce (a bias field of at
# most about 1.5 across the head, gamma 0.7 to 1.4) and one contrast in ten
# in any order. "sharp" is "realistic" with fewer and thinner slabs: thick
# slices in 30 % of samples (45 % before) of 1.5 to 4 mm (5 mm before), a
# coarser acquisition in 10 % (15 %). Thin white matter that a slab blurs
# away can only be guessed, and a network that sees it blurred away in
# almost half of its samples learns to round it off in sharp images too.
# "thick" is for the older clinical scans "sharp" falls behind on: thick
# slices in 45 % of samples again, up to 6 mm, more noise, and bias fields
# up to twofold across a brain (on "sharp" they stay under about 1.4, and a
# field of 1.25 cost its networks 0.04 to 0.06 of grey/white Dice on ICBM).
# slabs: share of thick-slice samples; coarse: the share up to which the same
# draw gives a coarser acquisition instead; slab_mm: the slices' thickness;
# noise: the largest noise level (0.06 if not given).
AUGMENT = {
    "strong": {"any_order": 0.25, "bias_sd": (0.05, 0.35), "gamma_sd": 0.3, "gamma": (0.5, 2.0),
               "slabs": 0.45, "coarse": 0.6, "slab_mm": (1.5, 5.0)},
    "realistic": {"any_order": 0.1, "bias_sd": (0.02, 0.2), "gamma_sd": 0.15, "gamma": (0.7, 1.4),
                  "slabs": 0.45, "coarse": 0.6, "slab_mm": (1.5, 5.0)},
    "sharp": {"any_order": 0.1, "bias_sd": (0.02, 0.2), "gamma_sd": 0.15, "gamma": (0.7, 1.4),
              "slabs": 0.3, "coarse": 0.4, "slab_mm": (1.5, 4.0)},
    "thick": {"any_order": 0.1, "bias_sd": (0.05, 0.45), "gamma_sd": 0.15, "gamma": (0.7, 1.4),
              "slabs": 0.45, "coarse": 0.55, "slab_mm": (1.5, 6.0), "noise": 0.08},
}


def synthetic_intensities(codes, rng, augment="strong", blurs=None, ranges="narrow"):
    """An image drawn from tissue codes: a mean and a spread per code (T1-like
    ranges in most samples, any order in the rest), a smooth texture, and a
    blur for partial volume (appended to `blurs`, if given)."""
    t1_like = rng.random() < 1.0 - AUGMENT[augment]["any_order"]
    means = np.zeros(S.N_CODES, np.float32)
    for c in range(S.N_CODES):
        lo, hi = T1_RANGES[ranges][c] if t1_like else (0.0, 1.0)
        means[c] = rng.uniform(lo, hi)
    if t1_like:  # keep the brain's order with some contrast
        gm = means[S.GM]
        means[S.WM] = max(means[S.WM], gm + rng.uniform(0.06, 0.2))
        means[S.CSF] = min(means[S.CSF], gm - rng.uniform(0.08, 0.3))
        means[S.GLIAL] = gm + rng.uniform(-0.05, 0.05)
        if ranges in ("alike", "mixed") and rng.random() < 1 / 3:
            for head, brain in ((S.MUSCLE, S.GM), (S.SKIN, S.CSF), (S.CONNECTIVE, S.WM)):
                means[head] = max(means[brain] + rng.uniform(-0.04, 0.04), 0.0)
    if rng.random() < 0.5:
        means[S.BG] = 0.0
    spreads = rng.uniform(0.005, 0.06, S.N_CODES).astype(np.float32)
    idx = codes.long()
    img = torch.from_numpy(means)[idx]
    if ranges == "mixed" and t1_like and rng.random() < 0.5:
        for c in HEAD_CODES:
            if rng.random() < 0.5:
                part = (idx == c) & (smooth_field(rng, codes.shape, int(rng.integers(6, 16)), 1.0) > 0)
                img = torch.where(part, float(rng.uniform(*T1_RANGES[ranges][c])), img)
    noise = torch.from_numpy(rng.standard_normal(tuple(codes.shape), dtype=np.float32))
    img = img + torch.from_numpy(spreads)[idx] * noise
    if rng.random() < 0.5:  # texture within tissues
        img = img * (1 + smooth_field(rng, codes.shape, int(rng.integers(8, 20)), rng.uniform(0, 0.05)))
    sigmas = [rng.uniform(0.3, 1.0)] * 3
    if blurs is not None:
        blurs.append(("gaussian", sigmas))
    return gaussian(img.clamp(min=0), sigmas)


def sample_slices(img, axis, coarse):
    """Slices of a [..., z, y, x] tensor at the (fractional) positions
    `coarse` along a spatial axis, linearly interpolated, then back onto the
    grid."""
    dim = img.dim() - 3 + axis
    n = img.shape[dim]
    lo = coarse.floor().long().clamp(max=n - 2)
    w = (coarse - lo.float()).view([-1 if d == dim else 1 for d in range(img.dim())])
    sampled = img.index_select(dim, lo) * (1 - w) + img.index_select(dim, lo + 1) * w
    batched = sampled.reshape((-1,) + tuple(sampled.shape[-3:]))[None]
    back = F.interpolate(batched, size=tuple(img.shape[-3:]), mode="trilinear", align_corners=True)[0]
    return back.reshape(img.shape)


def follow_blurs(classes, blurs):
    """The brain classes an image shows after the blurs it went through: the
    shares of grey matter, white matter and CSF in a voxel blurred the same
    way, and the largest share wins (the rest of the tissues together count
    as one share, which keeps the voxel's own class where it wins). A blade
    of white matter thinner than a slab disappears from the image, and from
    the labels with it. Only the box around the brain is blurred (the
    whole axis of a slab), which keeps this to a second or two a head."""
    if not blurs:
        return classes
    brain = (classes >= 1) & (classes <= 3)
    if not bool(brain.any()):
        return classes
    margin = 2 + max((math.ceil(3 * max(b[1])) for b in blurs if b[0] == "gaussian"), default=0)
    slab_axes = {b[1] for b in blurs if b[0] == "slices"}
    box = []
    for axis in range(3):
        n = classes.shape[axis]
        if axis in slab_axes:
            box.append(slice(0, n))
            continue
        other = tuple(a for a in range(3) if a != axis)
        idx = torch.nonzero(brain.permute([axis] + list(other)).reshape(n, -1).any(1)).view(-1)
        box.append(slice(max(int(idx[0]) - margin, 0), min(int(idx[-1]) + 1 + margin, n)))
    inner = classes[tuple(box)]
    shares = torch.stack([(inner == c).float() for c in (1, 2, 3)])
    for blur in blurs:
        if blur[0] == "gaussian":
            shares = torch.stack([gaussian(c, blur[1]) for c in shares])
        else:
            shares = sample_slices(shares, blur[1], blur[2])
    rest = 1.0 - shares.sum(0)
    best, which = shares.max(0)
    out = classes.clone()
    out[tuple(box)] = torch.where(best > rest, which + 1, inner)
    return out


def degrade(img, inside, rng, stripped, augment="strong", blurs=None):
    """Bias field, gamma, resolution loss and noise on an image scaled to
    [0, ~1]. The blurs that lose resolution are appended to `blurs`, if
    given."""
    shape = img.shape
    a = AUGMENT[augment]
    if rng.random() < 0.85:
        img = img * torch.exp(smooth_field(rng, shape, int(rng.integers(3, 6)), rng.uniform(*a["bias_sd"])))
    scale = torch.quantile(img[inside][::97], 0.99).clamp(min=1e-6)
    img = (img / scale).clamp(min=0)
    img = img ** float(np.clip(np.exp(rng.normal(0, a["gamma_sd"])), *a["gamma"]))
    r = rng.random()
    if r < a["slabs"]:  # thick slices along one axis, then back onto the grid
        axis = int(rng.integers(3))
        thick = rng.uniform(*a["slab_mm"])
        sig = [rng.uniform(0, 0.3) for _ in range(3)]
        sig[axis] = thick / 2.355
        img = gaussian(img, sig)
        if blurs is not None:
            blurs.append(("gaussian", sig))
        n = img.shape[axis]
        coarse = torch.arange(0, n, thick) + rng.uniform(0, thick)
        coarse = coarse[coarse <= n - 1]
        if coarse.numel() >= 2:
            img = sample_slices(img, axis, coarse)
            if blurs is not None:
                blurs.append(("slices", axis, coarse))
    elif r < a["coarse"]:  # a coarser acquisition overall (a 2 mm template, say)
        sig = [rng.uniform(0.5, 1.0)] * 3
        img = gaussian(img, sig)
        if blurs is not None:
            blurs.append(("gaussian", sig))
    if rng.random() < 0.85:
        sd = rng.uniform(0, a.get("noise", 0.06))
        n1 = torch.from_numpy(rng.standard_normal(tuple(shape), dtype=np.float32)) * sd
        if stripped or rng.random() < 0.5:
            img = (img + n1).abs()
        else:
            n2 = torch.from_numpy(rng.standard_normal(tuple(shape), dtype=np.float32)) * sd
            img = torch.sqrt((img + n1) ** 2 + n2 ** 2)
    return img


def strip_mask(codes, brain, head, rng):
    """A skull-stripping mask of one of four kinds and its name."""
    kind = rng.choice(["tight", "loose", "eroded", "remnants"], p=[0.3, 0.35, 0.15, 0.2])
    if kind == "tight":
        return brain, kind
    if kind == "eroded":
        return erode(brain, int(rng.integers(1, 3))), kind
    mask = dilate(brain, int(rng.integers(1, 5))) & head
    if kind == "remnants":
        band = dilate(brain, int(rng.integers(4, 8))) & head & ~mask
        blobs = smooth_field(rng, codes.shape, int(rng.integers(10, 25)), 1.0) > rng.uniform(0.8, 1.6)
        mask = mask | (band & blobs)
    return mask, kind


def prepare(img, labels, rng, multiple):
    """korvane's preparation: crop to the box of non-zero voxels, z-score over
    the box; then zero padding to a multiple of the network's extent multiple
    at a random offset."""
    nz = img != 0
    box = []
    for axis in range(3):
        other = tuple(a for a in range(3) if a != axis)
        idx = torch.nonzero(nz.permute([axis] + list(other)).reshape(nz.shape[axis], -1).any(1)).view(-1)
        box.append(slice(int(idx[0]), int(idx[-1]) + 1) if idx.numel() else slice(0, img.shape[axis]))
    crop = img[tuple(box)]
    lab = labels[tuple(box)]
    d = crop.double()
    mean = d.mean()
    sd = max(float(((d * d).mean() - mean * mean).clamp(min=0).sqrt()), 1e-8)
    crop = ((crop - float(mean)) / sd).float()
    pads = []
    for axis in range(3):
        n = crop.shape[axis]
        total = (n + multiple - 1) // multiple * multiple - n
        lo = int(rng.integers(0, total + 1))
        pads.append((lo, total - lo))
    pad = sum((pads[a] for a in (2, 1, 0)), ())
    x = F.pad(crop, pad)
    y = F.pad(lab, pad)
    return x.contiguous(), y.contiguous()


# Output extents (1 mm voxels per axis) of a training sample: most are cut
# to a tile around a random point of the brain, which keeps a step short;
# the rest span the whole head, as one tile does in korvane.
TILES = ((128, 128, 128), (128, 160, 128), (160, 160, 160), (160, 192, 160))
# Smaller tiles cost a third of the voxels: more samples for the same time.
SMALL_TILES = ((96, 112, 96), (112, 112, 112), (112, 128, 112), (128, 128, 128))


def cut_tile(x, y, extents, rng, multiple):
    """A tile of a normalised sample (extents multiples of `multiple`)
    around one of its brain voxels; never larger than the sample."""
    brain = torch.nonzero((y >= 1) & (y <= 3))
    if brain.shape[0] == 0:
        brain = torch.nonzero(torch.ones_like(y))
    centre = brain[int(rng.integers(brain.shape[0]))]
    sl = []
    for axis, n in enumerate(extents):
        size = y.shape[axis]
        n = min(n, size // multiple * multiple) or size
        lo = int(min(max(int(centre[axis]) - n // 2, 0), size - n))
        sl.append(slice(lo, lo + n))
    return x[:, :, sl[0], sl[1], sl[2]].contiguous(), y[sl[0], sl[1], sl[2]].contiguous()


class Generator:
    """Samples from a list of subjects. `augment` names the strength of the
    degradations (AUGMENT); `shells` decides the heads of synthetic images
    of a brain-only subject: "drawn" shells always, or "head" its
    head_codes in most samples (drawn shells in the rest, for variety).
    `labels` "crisp" keeps a sample's classes as its codes give them;
    "partial" lets them follow the blurs of its image (follow_blurs).
    `ranges` names the T1-like intensity ranges of synthetic images."""

    def __init__(self, subjects, augment="strong", shells="drawn", labels="crisp", ranges="narrow"):
        self.subjects = subjects
        self.augment, self.shells, self.labels, self.ranges = augment, shells, labels, ranges
        self.dist = {}
        for s in subjects:
            if not s.head:  # distances from the brain, for the shells of its heads
                self.dist[s.name] = torch.from_numpy(
                    ndimage.distance_transform_edt(~s.brain).astype(np.float32))
        self.centres = {s.name: np.argwhere(s.brain[::4, ::4, ::4]) * 4 for s in subjects}

    def sample(self, rng, multiple, synthetic_share=0.5, whole_share=0.2, tiles=TILES, normalise="tile"):
        """(image [1, 1, z, y, x] float, classes [z, y, x] int64, description).

        normalise="tile" z-scores the sample over its own box and then
        rescales half of the samples at random; "whole" (with whole_share
        1, as WholeImageSamples uses it) z-scores the whole rendered head
        and nothing else, as korvane z-scores an image before tiling it."""
        subject = self.subjects[int(rng.integers(len(self.subjects)))]
        synthetic = rng.random() < synthetic_share
        src = subject.codes.shape
        if rng.random() < whole_share:
            out_shape = tuple(int(n) for n in np.minimum(np.array(src) + 16, (192, 224, 192)))
            centre = (np.array(src) - 1) / 2.0 + rng.normal(0, 4, 3)
        else:
            out_shape = tiles[int(rng.integers(len(tiles)))]
            pts = self.centres[subject.name]
            centre = pts[int(rng.integers(len(pts)))] + rng.normal(0, 8, 3)
        grid = deformation(rng, src, out_shape, centre)
        codes = warp(subject.codes, grid, "nearest").round().to(torch.uint8)
        brain = warp(subject.brain, grid, "nearest") > 0.5
        has_head = subject.head or synthetic
        if not subject.head and synthetic:
            if self.shells == "head" and subject.head_codes is not None and rng.random() < 0.7:
                around = warp(subject.head_codes, grid, "nearest").round().to(torch.uint8)
                codes = torch.where(brain, codes, around)
            else:
                dist = warp(self.dist[subject.name], grid, "bilinear", padding="border")
                codes = draw_shells(codes, brain, dist, rng)
        if synthetic and rng.random() < 0.35:
            codes = atrophy(codes, rng)
            brain = brain | (codes == S.CSF) & dilate(brain, 1)
        kinds = ["head", "stripped", "cut"] if has_head else ["stripped"]
        kind = rng.choice(kinds, p=[0.4, 0.45, 0.15] if has_head else None)
        head = codes != S.BG
        blurs = [] if self.labels == "partial" else None
        if synthetic:
            img = synthetic_intensities(codes, rng, self.augment, blurs, self.ranges)
        else:
            img = warp(subject.image, grid, "bilinear")
            inside = img > 0
            if not inside.any():
                return self.sample(rng, multiple, synthetic_share, whole_share, tiles, normalise)
            img = img / torch.quantile(img[inside][::97], 0.99).clamp(min=1e-6)
        classes = torch.from_numpy(S.CODE_TO_CLASS)[codes.long()]
        desc = "%s %s %s" % (subject.name, "synthetic" if synthetic else "real", kind)
        if kind == "stripped":
            if has_head:
                mask, how = strip_mask(codes, brain, head, rng)
            else:  # the template is stripped already: it can only lose more
                mask, how = (erode(brain, int(rng.integers(1, 3))), "eroded") if rng.random() < 0.3 else \
                    (brain, "tight")
            desc += " " + how
            S.strip_to_mask(classes, mask)
        elif kind == "cut":
            for axis in rng.choice(3, size=int(rng.integers(1, 3)), replace=False):
                sl = [slice(None)] * 3
                n = codes.shape[axis]
                at = int(rng.integers(0, n // 3))
                sl[axis] = slice(0, at) if rng.random() < 0.5 else slice(n - at, None)
                img[tuple(sl)] = 0
                classes[tuple(sl)] = 0
        stripped = kind == "stripped"
        inside = mask if stripped else img > 0.02
        if int(inside.sum()) < 1000:
            return self.sample(rng, multiple, synthetic_share, whole_share, tiles, normalise)
        img = degrade(img, inside, rng, stripped, self.augment, blurs)
        if blurs:
            classes = follow_blurs(classes, blurs)
            if stripped:  # inside the mask only brain tissue and CSF, outside nothing
                S.strip_to_mask(classes, mask)
        if stripped:
            img[~mask] = 0
        x, y = prepare(img, classes, rng, multiple)
        if normalise == "whole":
            return x[None, None], y, desc
        if rng.random() < 0.5:  # a cut tile's z-score differs from its whole image's
            x = torch.where(x != 0, x * float(np.exp(rng.normal(0, 0.15))) + float(rng.normal(0, 0.25)), x)
        return x[None, None], y, desc


class WholeImageSamples:
    """Samples normalised as korvane normalises an image: z-scored over the
    whole head's box, never over the tile, so a tissue's value does not
    depend on how much background or bone a tile holds. A whole head costs
    a few seconds to render, so each one serves `reuse` successive steps
    (the head itself in a share of them, otherwise tiles around different
    brain voxels). The head of step s is a function of (seed, fold,
    s // reuse) and its tile of (seed, fold, s), so a run still reproduces
    and resumes exactly."""

    def __init__(self, gen, seed, fold, reuse):
        self.gen, self.seed, self.fold, self.reuse = gen, seed, fold, max(1, reuse)
        self.cache = {}

    def sample(self, step, k, rng, multiple, synthetic_share, whole_share, tiles):
        key = (step // self.reuse, k)
        if key not in self.cache:
            self.cache = {kk: v for kk, v in self.cache.items() if kk[0] == key[0]}
            # Five seed words: never the seed of a step's own generator.
            head_rng = np.random.default_rng([self.seed, self.fold, key[0], k, 5])
            self.cache[key] = self.gen.sample(head_rng, multiple, synthetic_share, 1.0, tiles, "whole")
        x, y, desc = self.cache[key]
        if rng.random() < whole_share:
            return x, y, desc
        x, y = cut_tile(x, y, tiles[int(rng.integers(len(tiles)))], rng, multiple)
        return x, y, desc
