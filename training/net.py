"""The tissue network: fixed multi-scale context features, a learned
convolutional network over the coarse grid, and a learned per-voxel
classifier.

Input [1, 1, z, y, x]: intensities as korvane's pipeline hands them to a
model (crop box z-scored, resampled to 0.75 mm). Output [1, 18, z, y, x]:
raw class scores. Extents must be multiples of 32 (MULTIPLE).

Fixed features of a voxel (37): its intensity, the mean of its 3x3x3
neighbourhood, and at five scales (1.5, 3, 6, 12 and 24 mm blocks, each
smoothed over its 3x3x3 block neighbourhood and interpolated back by
repeated doubling) the local mean of the intensity and of six soft
intensity bands: a local histogram that tells which tissues surround the
voxel. Those features are local: a bright scalp beside a dark skull looks
much like white matter beside CSF. The context network sees the whole
tile: a small U-Net on the 6 mm grid (fed by the 3 mm bands through a
strided convolution, down to 24 mm and back) whose CONTEXT output channels
are interpolated onto each voxel and join its features (53 in all), so the
classifier knows where in the head the voxel lies. A three-layer
perceptron turns the features into six class scores. PyTorch's CPU
convolutions at 0.75 mm take seconds per 64^3 patch; at 6 mm the context
network is cheap enough to run on whole volumes at every training step,
while the perceptron learns from voxels sampled all over them.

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
N_FIXED = 2 + LEVELS * N_BASE
CONTEXT = 16
N_FEATURES = N_FIXED + CONTEXT
HIDDEN = 32
# Level of the pyramid that feeds the context network (3 mm) and the one it
# works on (6 mm, the grid of pyramid level CONTEXT_LEVEL + 1).
CONTEXT_LEVEL = 1
LEVEL_SCALE = 2 ** (CONTEXT_LEVEL + 1)  # full-resolution voxels per voxel of that level, per axis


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


def sample_points(idx, full_shape):
    """Normalised grid_sample coordinates [1, n, 1, 1, 3] of full-resolution
    voxel indices idx [n, 3] (z, y, x). With align_corners=False they name
    the same point on every coarser grid that divides the full one, which is
    where trilinear interpolation onto the full grid reads."""
    size = torch.tensor(full_shape, dtype=torch.float32)
    g = (2 * idx.float() + 1) / size - 1
    return g[:, [2, 1, 0]].view(1, -1, 1, 1, 3)


def interpolate_at(v, points):
    """Channels of the coarse grid v at the points [n, channels]."""
    s = F.grid_sample(v, points, mode="bilinear", padding_mode="border", align_corners=False)
    return s.view(v.shape[1], -1).T


def gather(full, lifted, idx):
    """Fixed features [n, N_FIXED] at full-resolution voxel indices idx
    [n, 3] (z, y, x): the full-resolution pair and the lifted levels
    interpolated once more onto the full grid at those voxels (as up2
    would)."""
    z, y, x = idx[:, 0], idx[:, 1], idx[:, 2]
    points = sample_points(idx, full.shape[2:])
    return torch.cat([full[0, :, z, y, x].T, interpolate_at(lifted, points)], 1)


def conv_block(cin, cout):
    return nn.Sequential(nn.Conv3d(cin, cout, 3, padding=1), nn.LeakyReLU(0.01),
                         nn.Conv3d(cout, cout, 3, padding=1), nn.LeakyReLU(0.01))


class Context(nn.Module):
    """The learned context: pyramid level CONTEXT_LEVEL (3 mm bands) in,
    CONTEXT channels on the grid twice as coarse (6 mm) out; a U-Net down to
    24 mm, whose receptive field spans most of a head."""

    WIDTHS = (16, 24, 32)

    def __init__(self):
        super().__init__()
        w = self.WIDTHS
        self.entry = nn.Conv3d(N_BASE, w[0], 2, stride=2)
        self.enc0 = conv_block(w[0], w[0])
        self.enc1 = conv_block(w[0], w[1])
        self.bottom = conv_block(w[1], w[2])
        self.up1 = nn.ConvTranspose3d(w[2], w[1], 2, stride=2)
        self.dec1 = conv_block(2 * w[1], w[1])
        self.up0 = nn.ConvTranspose3d(w[1], w[0], 2, stride=2)
        self.dec0 = conv_block(2 * w[0], w[0])
        self.out = nn.Conv3d(w[0], CONTEXT, 1)

    def forward(self, level):
        e0 = self.enc0(F.leaky_relu(self.entry(level), 0.01))
        e1 = self.enc1(F.max_pool3d(e0, 2))
        b = self.bottom(F.max_pool3d(e1, 2))
        d1 = self.dec1(torch.cat([self.up1(b), e1], 1))
        d0 = self.dec0(torch.cat([self.up0(d1), e0], 1))
        return self.out(d0)


class Classifier(nn.Module):
    """The learned part: the context network and the per-voxel perceptron on
    N_FEATURES (fixed features, then context)."""

    def __init__(self, n_classes=len(CHANNELS)):
        super().__init__()
        self.context = Context()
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
    HIDDEN channels is interpolated onto the full grid by doubling. The
    context's CONTEXT channels are interpolated onto the full grid in one
    step, as training samples them, and share one convolution with the two
    full-resolution features (fewer full-resolution tensors at once)."""

    def __init__(self, clf):
        super().__init__()
        w = clf.l1.weight.detach()
        self.w_full = nn.Parameter(torch.cat([w[:, :2], w[:, N_FIXED:]], 1).reshape(
            HIDDEN, 2 + CONTEXT, 1, 1, 1).clone())
        self.b1 = nn.Parameter(clf.l1.bias.detach().clone())
        self.w_levels = nn.ParameterList([
            nn.Parameter(w[:, 2 + k * N_BASE: 2 + (k + 1) * N_BASE].reshape(HIDDEN, N_BASE, 1, 1, 1).clone())
            for k in range(LEVELS)])
        self.context = clf.context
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
        c = F.interpolate(self.context(levels[CONTEXT_LEVEL]), size=x.shape[2:], mode="trilinear",
                          align_corners=False)
        h = up2(h, x) + F.conv3d(torch.cat([full, c], 1), self.w_full, self.b1)
        h = F.leaky_relu(h, 0.01)
        h = F.leaky_relu(self.l2(h), 0.01)
        return self.l3(h)
