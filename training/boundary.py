"""How a fold treats white matter next to grey matter, on Colin27 stripped
as korvane prepares it (the BrainWeb labels follow ch2's intensities, so
two thresholds reproduce them): the share of white-matter voxels called
grey by their distance to the nearest non-white voxel, and by their
intensity and the white-matter fraction of their 5x5x5 neighbourhood. A
network that decides at its coarse levels loses thin white matter at any
intensity.

    /usr/bin/python3 -m training.boundary --fold 0 [--checkpoint training/checkpoints/fold0.pt]
"""
import argparse
import os

import numpy as np
import torch
from scipy import ndimage

from . import sources as S
from . import train
from .net import TissueNet, grow_state

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fold", type=int, required=True, choices=sorted(train.FOLDS))
    ap.add_argument("--checkpoint", default="")
    ap.add_argument("--work", default=os.path.join(HERE, "..", "build", "training"))
    ap.add_argument("--seed", type=int, default=20261215)
    args = ap.parse_args()
    ck = torch.load(args.checkpoint or os.path.join(HERE, "checkpoints", "fold%d.pt" % args.fold))
    bands, hinges = train.architecture(ck.get("phases", [train.FIRST_RECIPE]))
    net = TissueNet(bands=bands, hinges=hinges)
    net.load_state_dict(grow_state(ck["average"], net))
    net.eval()
    subject = S.load(args.work)["colin27"]
    name, x, y, _ = train.validation_set([subject], args.fold, args.seed)[0]
    with torch.no_grad():
        p = net(x).argmax(1)[0].numpy()
    y, z = y.numpy(), x[0, 0].numpy()
    wm = y == 2
    dist = ndimage.distance_transform_edt(wm)
    frac = ndimage.uniform_filter(wm.astype(np.float32), 5)
    print("fold %d, step %d, %s" % (args.fold, ck["step"], name))
    print("white matter called grey, by distance to the nearest non-white voxel:")
    for lo, hi in ((0, 1.9), (1.9, 2.9), (2.9, 3.9), (3.9, 1e9)):
        m = wm & (dist > lo) & (dist < hi)
        print("  %.1f-%s voxels: %5.1f %% of %d" % (lo, "%.1f" % hi if hi < 1e9 else "", 100 * (p[m] == 1).mean(), m.sum()))
    print("white matter called grey, by z-score (rows) and white-matter fraction of the 5x5x5 neighbourhood:")
    bins = ((0, 0.4), (0.4, 0.6), (0.6, 0.8), (0.8, 1.01))
    print("  z          " + "  ".join("%.1f-%.1f" % b for b in bins))
    for lo, hi in ((1.17, 1.25), (1.25, 1.35), (1.35, 1.45), (1.45, 1.6)):
        cells = []
        for flo, fhi in bins:
            m = wm & (z >= lo) & (z < hi) & (frac >= flo) & (frac < fhi)
            cells.append("%5.1f %%" % (100 * (p[m] == 1).mean()) if m.any() else "   -   ")
        print("  %.2f-%.2f  %s" % (lo, hi, "  ".join(cells)))


if __name__ == "__main__":
    main()
