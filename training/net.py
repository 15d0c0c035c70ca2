"""The tissue network: fixed multi-scale context features and a learned
per-voxel classifier.

Input [1, 1, z, y, x]: intensities as korvane's pipeline hands them to a
model (crop box z-scored, resampled to 0.75 mm). Output [1, 18, z, y, x]:
raw class scores. Extents must be multiples of 32 (MULTIPLE).

Features of a voxel (37): its intensity, the mean of its 3x3x3
neighbourhood, and at five scales (1.5, 3, 6, 12 and 24 mm blocks, each
smoothed over its 3x3x3 block neighbourhood and interpolated back by
repeated doubling) the
local mean of the intensity and of six soft intensity bands: a local
histogram that tells which tissues surround the voxel and how far it lies
inside the head. A three-layer perceptron turns them into six class scores.
The features are fixed, so training only fits the perceptron: it learns
from millions of voxels per minute on a CPU, where a 3-D convolutional
network would see a few patches.

The export head spreads the six scores onto korvane's 18 channels and pins
the twelve unused channels to a constant far below any learned score, so
they never win and take no probability.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

# Model channel of each learned class: background, grey matter, white
# matter, CSF, bone, soft tissue.
CHANNELS = (0, 1, 2, 3, 13, 14)
N_OUT = 18
UNUSED_SCORE = -1.0e4
LEVELS = 5
MULTIPLE = 2 ** LEVELS
BANDS = (-1.0, -0.5, 0.0, 0.5, 1.0, 1.5)
BAND_WIDTH = 0.25
N_BASE = 1 + len(BANDS)
N_FEATURES = 2 + LEVELS * N_BASE
HIDDEN = 32


def smooth3(v):
    """Mean over the 3x3x3 neighbourhood, counting only voxels inside the
    grid (also on grids of one or two voxels)."""
    pad = (1, 1, 1, 1, 1, 1)
    total = F.avg_pool3d(F.pad(v, pad), 3, stride=1)
    count = F.avg_pool3d(F.pad(torch.ones_like(v[:, :1]), pad), 3, stride=1)
    return total / count


def base_channels(x):
    """The intensity and its soft bands, [1, N_BASE, z, y, x]."""
    bands = [torch.sigmoid((x - b) / BAND_WIDTH) for b in BANDS]
    return torch.cat([x] + bands, 1)


def pyramid(x):
    """Smoothed block means of the base channels at each level (coarse
    grids), plus the full-resolution features [x, smooth3(x)]."""
    levels = []
    p = base_channels(x)
    for _ in range(LEVELS):
        p = F.avg_pool3d(p, 2)
        levels.append(smooth3(p))
    return torch.cat([x, smooth3(x)], 1), levels


def up2(v, like):
    """Trilinear interpolation (align_corners=False) onto the grid of `like`,
    twice as fine."""
    return F.interpolate(v, size=like.shape[2:], mode="trilinear", align_corners=False)


def lift(levels):
    """Each level brought to the grid of level 1 by repeated doubling, the
    way the exported network combines them: [1, LEVELS * N_BASE, ...]."""
    out = []
    for k, lev in enumerate(levels):
        v = lev
        for j in range(k - 1, -1, -1):
            v = up2(v, levels[j])
        out.append(v)
    return torch.cat(out, 1)


def gather(full, lifted, idx):
    """Features [n, N_FEATURES] at full-resolution voxel indices idx [n, 3]
    (z, y, x): the full-resolution pair and the lifted levels interpolated
    once more onto the full grid at those voxels (as up2 would)."""
    z, y, x = idx[:, 0], idx[:, 1], idx[:, 2]
    size = torch.tensor(lifted.shape[2:], dtype=torch.float32)
    c = (idx.float() + 0.5) / 2.0 - 0.5  # level-1 coordinates, as interpolate
    g = (2 * c + 1) / size - 1  # normalised, align_corners=False
    grid = g[:, [2, 1, 0]].view(1, -1, 1, 1, 3)
    s = F.grid_sample(lifted, grid, mode="bilinear", padding_mode="border", align_corners=False)
    return torch.cat([full[0, :, z, y, x].T, s.view(lifted.shape[1], -1).T], 1)


class Classifier(nn.Module):
    """The learned part: per-voxel perceptron on N_FEATURES."""

    def __init__(self, n_classes=len(CHANNELS)):
        super().__init__()
        self.l1 = nn.Linear(N_FEATURES, HIDDEN)
        self.l2 = nn.Linear(HIDDEN, HIDDEN)
        self.l3 = nn.Linear(HIDDEN, n_classes)

    def forward(self, f):
        h = F.leaky_relu(self.l1(f), 0.01)
        h = F.leaky_relu(self.l2(h), 0.01)
        return self.l3(h)


class Export18(nn.Module):
    """The whole network on a volume. The first layer is applied on each
    coarse level before interpolation, and the levels are summed from the
    coarsest up, doubling the resolution at each step (all linear, so this
    equals the perceptron on the features of gather); only one tensor of
    HIDDEN channels is interpolated onto the full grid."""

    def __init__(self, clf):
        super().__init__()
        w = clf.l1.weight.detach()
        self.w_full = nn.Parameter(w[:, :2].reshape(HIDDEN, 2, 1, 1, 1).clone())
        self.b1 = nn.Parameter(clf.l1.bias.detach().reshape(1, HIDDEN, 1, 1, 1).clone())
        self.w_levels = nn.ParameterList([
            nn.Parameter(w[:, 2 + k * N_BASE: 2 + (k + 1) * N_BASE].reshape(HIDDEN, N_BASE, 1, 1, 1).clone())
            for k in range(LEVELS)])
        self.l2 = nn.Conv3d(HIDDEN, HIDDEN, 1)
        self.l3 = nn.Conv3d(HIDDEN, N_OUT, 1)
        with torch.no_grad():
            self.l2.weight.copy_(clf.l2.weight.reshape(HIDDEN, HIDDEN, 1, 1, 1))
            self.l2.bias.copy_(clf.l2.bias)
            self.l3.weight.zero_()
            self.l3.bias.fill_(UNUSED_SCORE)
            for k, ch in enumerate(CHANNELS):
                self.l3.weight[ch] = clf.l3.weight[k].reshape(HIDDEN, 1, 1, 1)
                self.l3.bias[ch] = clf.l3.bias[k]

    def forward(self, x):
        full, levels = pyramid(x)
        h = F.conv3d(levels[-1], self.w_levels[-1])
        for k in range(LEVELS - 2, -1, -1):
            h = up2(h, levels[k]) + F.conv3d(levels[k], self.w_levels[k])
        h = up2(h, x) + F.conv3d(full, self.w_full) + self.b1
        h = F.leaky_relu(h, 0.01)
        h = F.leaky_relu(self.l2(h), 0.01)
        return self.l3(h)
