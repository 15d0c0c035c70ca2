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
"""
import argparse
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np
import onnx
from onnx import numpy_helper
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import evaluate as E  # noqa: E402

CHANNELS = (0, E.GM, E.WM, E.CSF, E.BONE, E.SOFT)
OWN_SUBJECT = {0: ("colin27 stripped tight",), 1: ("icbm",)}
GRID = np.round(np.arange(-0.5, 1.5001, 0.05), 2)


def log_probabilities(seg, model, image, tmp):
    out = os.path.join(tmp, "tpm.nii.gz")
    env = {k: v for k, v in os.environ.items() if k != "KORVANE_WEIGHTS_BASE_URL"}
    subprocess.run([seg, "--models", model, "--tpm", "--quiet", image, "-o", out], check=True, env=env)
    tpm = nib.load(out).dataobj
    return np.stack([np.log(np.asarray(tpm[..., c], np.float32) + 1e-30) for c in CHANNELS], -1)


def mean_dice(cases, wm, csf):
    """The mean over the cases of the mean Dice of the three tissues."""
    scores = []
    for logp, ref in cases:
        shifted = logp.copy()
        shifted[:, 2] += wm
        shifted[:, 3:] += csf  # CSF, bone, soft tissue
        pred = np.asarray(CHANNELS, np.uint8)[np.argmax(shifted, 1)]
        scores.append(E.dices(pred, ref)["mean"])
    return float(np.mean(scores))


def best_offsets(cases):
    """Coordinate search, CSF first (the prior that moves most), twice."""
    wm = csf = 0.0
    for _ in range(2):
        csf = max(GRID, key=lambda d: mean_dice(cases, wm, d))
        wm = max(GRID, key=lambda d: mean_dice(cases, d, csf))
    return float(wm), float(csf)


def with_offsets(model_path, wm, csf):
    m = onnx.load(model_path)
    last = m.graph.node[-1]
    if last.op_type != "Conv" or len(last.input) < 3:
        raise SystemExit("%s: the last node is not a Conv with a bias" % model_path)
    for init in m.graph.initializer:
        if init.name == last.input[2]:
            bias = numpy_helper.to_array(init).copy()
            bias[E.WM] += wm
            bias[[E.CSF, E.BONE, E.SOFT]] += csf
            init.CopyFrom(numpy_helper.from_array(bias, init.name))
    e = m.metadata_props.add()
    e.key, e.value = "score_offsets", "white matter %+g, CSF, bone and soft tissue %+g (training/calibrate.py)" % (wm, csf)
    onnx.checker.check_model(m)
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--fold", type=int, required=True, choices=sorted(OWN_SUBJECT))
    ap.add_argument("--seg", required=True)
    ap.add_argument("-o", "--out", required=True)
    args = ap.parse_args()
    cases = []
    with tempfile.TemporaryDirectory() as tmp:
        all_cases = E.Cases(tmp).cases
        for name in OWN_SUBJECT[args.fold]:
            path, ref, _, mask = all_cases[name]
            logp = log_probabilities(args.seg, args.model, path, tmp)
            # The brain (or head) and a few voxels around it, so that tissue
            # spilled over its edge counts against an offset.
            near = ndimage.binary_dilation(ref > 0 if mask is None else mask | (ref > 0), iterations=3)
            cases.append((logp[near], ref[near]))
            del logp
    before = mean_dice(cases, 0.0, 0.0)
    wm, csf = best_offsets(cases)
    print("fold %d on %s: white matter %+g, CSF %+g; mean Dice %.4f -> %.4f" % (
        args.fold, " and ".join(OWN_SUBJECT[args.fold]), wm, csf, before, mean_dice(cases, wm, csf)), flush=True)
    onnx.save(with_offsets(args.model, wm, csf), args.out)


if __name__ == "__main__":
    main()
