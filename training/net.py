"""The tissue network: a 3-D U-Net on a grid twice as coarse as its input
and a thin full-resolution head.

Input [1, 1, z, y, x]: intensities as korvane's pipeline hands them to a
model (crop box z-scored, resampled to SPACING mm). Output [1, 18, z, y, x]:
raw class scores. Extents must be multiples of MULTIPLE.

Memory decides the shape. korvane keeps 18 score channels per voxel of the
inference grid twice (the accumulator and the tile), so the inference grid
is 1 mm rather than finer, and the network keeps almost nothing at that
resolution: a strided 2x2x2 convolution takes the image to 2 mm, where a
U-Net of four levels (2, 4, 8 and 16 mm, receptive field most of a head)
decides the tissues from their context. The head returns to 1 mm: eight
channels of the U-Net's last level, upsampled trilinearly, are added to
eight channels of a 3x3x3 convolution of the 1 mm image, which places the
boundaries between tissues at the input's own resolution; one 1x1x1
convolution gives the scores. No normalisation layer: korvane runs a large
image as tiles, and statistics over a tile would change with its cut.

Each level of the encoder also takes eight soft intensity bands of the
2 mm image, averaged over that level's voxels: a local histogram at 2, 4, 8
and 16 mm, from which a tissue's place among the intensities of its
surroundings is one convolution away. Networks built on such histograms
learned in an hour what this U-Net without them had not learned in five.

With `hinges` (a count), the head's 3x3x3 convolution at 1 mm sees, beside
the image, that many learned hinges of it (a 1x1x1 convolution and a leaky ReLU):
piecewise-linear functions of the intensity, whose steps the context
channels shift, so a voxel is told by its own intensity against a
threshold its surroundings set. Without them the upsampled 2 mm context
dominated: white matter one voxel from grey matter, or in a thin gyral
blade, was called grey even at clearly white intensities (Colin27: half
of such voxels). Three hinges inside the convolution cost a whole head
about 0.26 GiB at inference; eight hinges mixed by their own 1x1x1
convolution cost 0.5 GiB, more than the memory target leaves.

The fourth hinge sits at the dark end, where a stripped image's zeros and
the dim voxels of its edge lie. With the first three alone the head was
linear there, and the blurry 2 mm context placed the mask's edge: on its
own stripped training samples a network called a fifth to a half of the
first layer of zeros tissue, and as much of the edge layer background.

The export writes the six learned classes into korvane's 18 channels and
pins the twelve unused ones to a constant far below any learned score, so
they never win and take no probability.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F

# Model channel of each learned class: background, grey matter, white
# matter, CSF, bone, soft tissue.
CHANNELS = (0, 1, 2, 3, 13, 14)
N_CLASSES = len(CHANNELS)
N_OUT = 18
UNUSED_SCORE = -1.0e4
SPACING = 1.0
WIDTHS = (16, 32, 48, 64)  # channels at 2, 4, 8 and 16 mm
HEAD = 8
MULTIPLE = 2 ** len(WIDTHS)  # the stem halves once, each lower level once more
# Intensity bands (z-score centres) of the histogram inputs; see TissueNet.
BAND_CENTRES = (-1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 2.5)
BAND_WIDTH = 0.5
# Initial steps (z-scores) of the head's hinges, in the order a network
# grows them; see TissueNet.
HINGES_AT = (0.5, 1.0, 1.5, -0.75)


def act(v):
    return F.leaky_relu(v, 0.01)


class Block(nn.Module):
    """Two 3x3x3 convolutions, each followed by a leaky ReLU."""

    def __init__(self, cin, cout):
        super().__init__()
        self.a = nn.Conv3d(cin, cout, 3, padding=1)
        self.b = nn.Conv3d(cout, cout, 3, padding=1)

    def forward(self, v):
        return act(self.b(act(self.a(v))))


class TissueNet(nn.Module):
    """With `bands`, every level of the encoder also receives soft intensity
    bands of the 2 mm image averaged over its own voxels: a local histogram
    at 2, 4, 8 and 16 mm. A tissue is told by where its intensity lies among
    those of its surroundings; with the histogram as an input the network
    need not first learn to build one, which it does slowly from one sample
    per step."""

    def __init__(self, n_out=N_CLASSES, bands=False, hinges=0, head=HEAD):
        super().__init__()
        w = WIDTHS
        self.n_bands = len(BAND_CENTRES) if bands else 0
        nb = self.n_bands
        self.stem = nn.Conv3d(1, w[0], 2, stride=2)
        self.enc = nn.ModuleList([Block(w[0] + nb, w[0])] + [Block(w[k - 1] + nb, w[k]) for k in range(1, len(w))])
        self.up = nn.ModuleList([nn.ConvTranspose3d(w[k], w[k - 1], 2, stride=2) for k in range(len(w) - 1, 0, -1)])
        self.dec = nn.ModuleList([Block(2 * w[k - 1], w[k - 1]) for k in range(len(w) - 1, 0, -1)])
        self.coarse = nn.Conv3d(w[0], head, 1)
        self.fine = nn.Conv3d(1, head, 3, padding=1)
        self.out = nn.Conv3d(head, n_out, 1)
        self.hinge = None
        if hinges:
            at = HINGES_AT[:int(hinges)]
            self.hinge = nn.Conv3d(1, len(at), 1)
            self.fine = nn.Conv3d(1 + len(at), head, 3, padding=1)
            with torch.no_grad():
                self.hinge.weight.fill_(1.0 / BAND_WIDTH)
                self.hinge.bias.copy_(-torch.tensor(at) / BAND_WIDTH)

    def features(self, x, up=None):
        """The U-Net's last level on the 2 mm grid, projected to the head's channels.
        `up(k, v)`, when given, replaces the k-th upsampling with its activation."""
        skips = []
        v = act(self.stem(x))
        if self.n_bands:
            centres = torch.tensor(BAND_CENTRES, dtype=x.dtype).view(1, -1, 1, 1, 1)
            hist = torch.exp(-((F.avg_pool3d(x, 2) - centres) / BAND_WIDTH) ** 2)
        for k, block in enumerate(self.enc):
            if k:
                v = F.max_pool3d(v, 2)
                if self.n_bands:
                    hist = F.avg_pool3d(hist, 2)
            v = block(torch.cat([v, hist], 1) if self.n_bands else v)
            skips.append(v)
        for k, (upsample, block) in enumerate(zip(self.up, self.dec)):
            v = block(torch.cat([act(upsample(v)) if up is None else up(k, v), skips[-2 - k]], 1))
        return self.coarse(v)

    def hidden(self, x, up=None, resize=None):
        """The head's channels at the input's resolution. `up` as in
        features; `resize`, when given, replaces the trilinear doubling."""
        fine = self.fine(x if self.hinge is None else torch.cat([x, act(self.hinge(x))], 1))
        context = self.features(x, up)
        context = upsample2_trilinear(context) if resize is None else resize(context)
        return act(context + fine)

    def forward(self, x):
        return self.out(self.hidden(x))


def upsample2_trilinear(v):
    return F.interpolate(v, scale_factor=2, mode="trilinear", align_corners=False)


def grow_state(state, net):
    """A state dict of the network with fewer hinges (none, or an earlier
    form of them) fitted to `net`: the hinges it had keep what they
    learned, new ones their initial steps, and the 3x3x3 convolution's new
    input channels start at zero, so the output is the old network's."""
    own = net.state_dict()
    out = {k: v for k, v in state.items() if k in own and not k.startswith("hinge.")}
    for k in own:
        if k.startswith("hinge."):
            grown = own[k].clone()
            old = state.get(k)
            if old is not None and old.shape[1:] == grown.shape[1:] and old.shape[0] <= grown.shape[0]:
                grown[:old.shape[0]] = old
            out[k] = grown
    w = out.get("fine.weight")
    if w is not None and w.shape != own["fine.weight"].shape:
        grown = torch.zeros_like(own["fine.weight"])
        grown[:, :w.shape[1]] = w
        out["fine.weight"] = grown
    return out


class Export18(nn.Module):
    """The network with korvane's 18 output channels.

    With `lean` (korvane's files), the same function in a graph ONNX
    Runtime runs faster at 1 and 2 mm (ch2bet's tile, two threads: about 50
    of 620 ms a run less; bench/models/README.md):
    - each 2x2x2 stride-2 transposed convolution is a 1x1x1 convolution to
      eight times its channels, one per place in the 2x2x2 cell, with the
      activation fused into it, then interleaved: DepthToSpace over the
      (y, x) places with z and y as one axis, and a transpose of whole
      planes for the z place. ONNX Runtime's own transposed convolution
      spends most of its time scattering the columns back;
    - the trilinear doubling is a linear doubling along z (the axes behind
      it as one) and then a bilinear one over (y, x) with z and the
      channels as one axis: the same weights (1/4, 3/4) and the same
      clamping at the edges, in 2-D kernels that run three times as fast as
      the 3-D one on the full grid.
    The 1x1x1 convolutions' weights are the transposed convolutions',
    reordered; `plain_weights` turns them back."""

    def __init__(self, net, lean=False):
        super().__init__()
        self.net = net
        self.lean = lean
        out = nn.Conv3d(net.out.in_channels, N_OUT, 1)
        with torch.no_grad():
            out.weight.zero_()
            out.bias.fill_(UNUSED_SCORE)
            for k, ch in enumerate(CHANNELS):
                out.weight[ch] = net.out.weight[k]
                out.bias[ch] = net.out.bias[k]
        self.out18 = out
        if lean:
            self.up_cells = nn.ModuleList([cell_conv(up) for up in net.up])

    def forward(self, x):
        if not self.lean:
            return self.out18(self.net.hidden(x))
        return self.out18(self.net.hidden(x, up=lambda k, v: interleave_cells(act(self.up_cells[k](v))),
                                          resize=upsample2_separable))

    @staticmethod
    def plain_weights(weights):
        """`weights` (names as in an exported file) with those of a lean
        file's 1x1x1 cell convolutions as the transposed convolutions' own."""
        out = {k: v for k, v in weights.items() if not k.startswith("up_cells.")}
        k = 0
        while "up_cells.%d.weight" % k in weights:
            w, b = weights["up_cells.%d.weight" % k], weights["up_cells.%d.bias" % k]
            cout, cin = w.shape[0] // 8, w.shape[1]
            out["net.up.%d.weight" % k] = w.reshape(cout, 2, 2, 2, cin).permute(4, 0, 1, 2, 3).contiguous()
            out["net.up.%d.bias" % k] = b[::8].contiguous()
            k += 1
        return out


def cell_conv(up):
    """The 1x1x1 convolution giving a 2x2x2 stride-2 transposed
    convolution's output cell by cell: channel 8c + 4dz + 2dy + dx is
    output channel c at the place (dz, dy, dx) of the cell."""
    cin, cout = up.weight.shape[:2]
    conv = nn.Conv3d(cin, 8 * cout, 1)
    with torch.no_grad():
        conv.weight.copy_(up.weight.permute(1, 2, 3, 4, 0).reshape(8 * cout, cin, 1, 1, 1))
        conv.bias.copy_(up.bias.repeat_interleave(8))
    return conv


def interleave_cells(v):
    """[n, 8c, z, y, x] with channels as cell_conv's -> [n, c, 2z, 2y, 2x]."""
    n, c8, z, y, x = v.shape
    # The channel count as a number, not a traced division: ONNX shape
    # inference then follows the graph's shapes through the reshapes.
    c = int(c8) // 8
    # DepthToSpace over (z and y as one axis, x) gives (c, dz, z, 2y + dy,
    # 2x + dx): row 2 (k y + j) + dy of it is row 2j + dy of plane k.
    planes = F.pixel_shuffle(v.reshape(n * c * 2, 4, z * y, x), 2)
    return planes.reshape(n, c, 2, z, 4 * y * x).transpose(2, 3).reshape(n, c, 2 * z, 2 * y, 2 * x)


def upsample2_separable(v):
    """upsample2_trilinear as a doubling along z, then over (y, x)."""
    n, c, z, y, x = v.shape
    v = F.interpolate(v.reshape(n, c, z, y * x), scale_factor=(2, 1), mode="bilinear", align_corners=False)
    v = F.interpolate(v.reshape(n, c * 2 * z, y, x), scale_factor=2, mode="bilinear", align_corners=False)
    return v.reshape(n, c, 2 * z, 2 * y, 2 * x)
