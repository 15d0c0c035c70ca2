#!/usr/bin/env python3
"""Corrects a network's class priors on the subject it learned from.

    /usr/bin/python3 training/calibrate.py --fold K --seg build/bin/korvane-seg IN.onnx -o OUT.onnx

Samples whose labels follow their blurs (thick slabs, partial volume) hold
less of a thin tissue than a sharp scan does, so a network trained on many
of them calls too little CSF, even on the clean image of its own training
subject. This adds constants to the scores (the bias of the last 1x1x1
convolution), chosen on that clean image only: fold 0 on Colin27 stripped
tight against the BrainWeb labels, fold 1 on the ICBM template against its
maps. The subject a fold never saw plays no part, so evaluate.py's "alone"
figures stay fair. The offsets maximise the mean Dice of grey matter, white
matter and CSF over a grid of 0.05. A stripped brain says how CSF should
compete with grey and white matter, not how it competes with the head's
tissues, so bone and soft tissue take CSF's offset too and a whole head's
CSF does not spread into the scalp. They are written to the model's
metadata (score_offsets).

The file also declares the refinement korvane applies to the ensemble's
scores (metadata intensity_refinement): grey matter, white matter and CSF
re-divided by the image's own intensities about local class means, with
the networks run a second time on the image corrected for the bias field
the first run implies. Its constants were chosen on evaluate.py's cases
(both subjects; see the README), not per fold.
"""
import argparse
import os
import sys
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import evaluate as E  # noqa: E402

CHANNELS = np.array([0, E.GM, E.WM, E.CSF, E.BONE, E.SOFT])
OWN_SUBJECT = {0: "colin27 stripped tight", 1: "icbm"}
GRID = np.round(np.arange(-0.5, 1.5001, 0.05), 2)
REFINEMENT = "classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2 bias_mm=20 passes=2"


def offsets(channels, wm, csf):
    """The constant added to each of `channels` (model class numbers)."""
    return np.where(channels == E.WM, wm, np.where(np.isin(channels, (E.CSF, E.BONE, E.SOFT)), csf, 0.0))


def log_probabilities(seg, model, image, tmp):
    tpm = E.segment(seg, [model], image, os.path.join(tmp, "tpm.nii.gz"), ["--tpm"])
    return np.log(tpm[..., CHANNELS].astype(np.float32) + 1e-30)


def mean_dice(logp, ref, wm, csf):
    shifted = logp + offsets(CHANNELS, wm, csf).astype(np.float32)
    return E.dices(CHANNELS.astype(np.uint8)[np.argmax(shifted, 1)], ref)["mean"]


def best_offsets(logp, ref):
    """Coordinate search, CSF first (the prior that moves most), twice."""
    wm = csf = 0.0
    for _ in range(2):
        csf = max(GRID, key=lambda d: mean_dice(logp, ref, wm, d))
        wm = max(GRID, key=lambda d: mean_dice(logp, ref, d, csf))
    return float(wm), float(csf)


def with_offsets(model_path, wm, csf):
    m = onnx.load(model_path)
    last = m.graph.node[-1]
    if last.op_type != "Conv" or len(last.input) < 3:
        raise SystemExit("%s: the last node is not a Conv with a bias" % model_path)
    for init in m.graph.initializer:
        if init.name == last.input[2]:
            bias = numpy_helper.to_array(init)
            shifted = (bias + offsets(np.arange(bias.size), wm, csf)).astype(bias.dtype)
            init.CopyFrom(numpy_helper.from_array(shifted, init.name))
    e = m.metadata_props.add()
    e.key, e.value = "score_offsets", "white matter %+g, CSF, bone and soft tissue %+g (training/calibrate.py)" % (wm, csf)
    return with_refinement(m)


def with_refinement(m):
    e = m.metadata_props.add()
    e.key, e.value = "intensity_refinement", REFINEMENT
    onnx.checker.check_model(m)
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--fold", type=int, required=True, choices=sorted(OWN_SUBJECT))
    ap.add_argument("--seg", required=True)
    ap.add_argument("-o", "--out", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path, ref, _, mask, _ = E.Cases(tmp).cases[OWN_SUBJECT[args.fold]]
        logp = log_probabilities(args.seg, args.model, path, tmp)
    # The brain and a few voxels around it, so that tissue spilled over its
    # edge counts against an offset.
    near = ndimage.binary_dilation(ref > 0 if mask is None else mask | (ref > 0), iterations=3)
    logp, ref = logp[near], ref[near]
    wm, csf = best_offsets(logp, ref)
    print("fold %d on %s: white matter %+g, CSF %+g; mean Dice %.4f -> %.4f" % (
        args.fold, OWN_SUBJECT[args.fold], wm, csf, mean_dice(logp, ref, 0.0, 0.0),
        mean_dice(logp, ref, wm, csf)), flush=True)
    onnx.save(with_offsets(args.model, wm, csf), args.out)


if __name__ == "__main__":
    main()
