"""Training samples from real labelled scans (sources.LabelledScan): the scan
deformed, its mask kept or eroded, its intensities degraded as a scanner
would (bias field, gamma, a little noise; never thick slabs, which the
labels would not follow), then prepared as korvane prepares an image. The
classes are partial labels (sources.T_*), scored by train.partial_loss.

As in WholeImageSamples, a rendered scan serves `reuse` successive steps
and a step's sample is a function of (seed, fold, step) alone.
"""
import numpy as np
import torch

from . import sources as S
from . import synth

# Degradations of an image that is real already: its own partial volume,
# slices and noise stay; a bias field and gamma as another scanner's, and
# at most a little more noise.
synth.AUGMENT["real"] = {"any_order": 0.0, "bias_sd": (0.02, 0.25), "gamma_sd": 0.12, "gamma": (0.75, 1.35),
                         "slabs": 0.0, "coarse": 0.15, "slab_mm": (1.5, 2.0), "noise": 0.03}
MAX_SHAPE = (192, 224, 192)


def brain_box(mask):
    idx = np.argwhere(mask)
    return idx.min(0), idx.max(0) + 1


def dark_unlabelled_as_csf(scan):
    """The scan's targets with what its raters left 0 inside the mask taken
    as CSF where it is darker than the CSF/grey midpoint (sulcal CSF, the
    rim of CSF a mask keeps), any brain tissue where brighter. As any brain
    tissue everywhere, it let the networks call a stripped brain's rim grey
    matter: 78 ml of Colin27's 4 mm rim against 29 ml before them."""
    # Back to the raters' codes (1 CSF, 2 grey, 3 white matter) for the midpoint.
    raters = S.CLASS_TO_RATER[scan.labels]
    midpoint = S.csf_gm_midpoint(scan.image, raters)
    targets = scan.targets.copy()
    targets[(targets == S.T_BRAIN) & (scan.image <= midpoint)] = S.T_CSF
    return targets


class RealScanSamples:
    """`unlabelled` decides what the raters' 0 inside the mask teaches:
    "any" brain tissue, or "dark_csf" (dark_unlabelled_as_csf)."""

    def __init__(self, scans, seed, fold, reuse, unlabelled="any"):
        self.scans, self.seed, self.fold, self.reuse = scans, seed, fold, max(1, reuse)
        self.cache = {}
        self.boxes = [brain_box(s.image > 0) for s in scans]
        self.targets = [dark_unlabelled_as_csf(s) if unlabelled == "dark_csf" else s.targets for s in scans]

    def render(self, rng, multiple):
        k = int(rng.integers(len(self.scans)))
        scan, (lo, hi) = self.scans[k], self.boxes[k]
        out_shape = tuple(int(n) for n in np.minimum(hi - lo + 16, MAX_SHAPE))
        centre = (lo + hi - 1) / 2.0 + rng.normal(0, 3, 3)
        grid = synth.deformation(rng, scan.image.shape, out_shape, centre)
        img = synth.warp(scan.image, grid, "bilinear")
        mask = synth.warp((scan.image > 0).astype(np.float32), grid, "bilinear") > 0.5
        targets = synth.warp(self.targets[k], grid, "nearest").round().long()
        how = "mask"
        if rng.random() < 0.25:  # a tighter mask cuts through the cortex
            mask = synth.erode(mask, int(rng.integers(1, 3)))
            how = "eroded"
        img = torch.where(mask, img, torch.zeros(()))
        img = img / torch.quantile(img[mask][::97], 0.99).clamp(min=1e-6)
        img = synth.degrade(img, mask, rng, True, "real")
        img[~mask] = 0
        targets[~mask] = S.T_BG
        x, y = synth.prepare(img, targets, rng, multiple)
        return x[None, None], y, "%s real stripped %s" % (scan.name, how)

    def sample(self, step, k, rng, multiple, whole_share, tiles):
        key = (step // self.reuse, k)
        if key not in self.cache:
            self.cache = {kk: v for kk, v in self.cache.items() if kk[0] == key[0]}
            # Six seed words: never the seed of a step's generator or of a
            # synthetic head.
            self.cache[key] = self.render(np.random.default_rng([self.seed, self.fold, key[0], k, 6, 6]), multiple)
        x, y, desc = self.cache[key]
        if rng.random() < whole_share:
            return x, y, desc
        x, y = synth.cut_tile(x, y, tiles[int(rng.integers(len(tiles)))], rng, multiple)
        return x, y, desc


def scoring_case(scan, rng, multiple):
    """A scan as it is (no deformation), prepared, with its raters' classes."""
    img = torch.from_numpy(scan.image.copy())
    x, y = synth.prepare(img, torch.from_numpy(scan.labels.astype(np.int64)), rng, multiple)
    return x[None, None], y
