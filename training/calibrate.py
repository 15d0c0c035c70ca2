"""Writes a shipped model: the exported network with the refinement korvane
applies to the ensemble's scores, and optionally its class priors
corrected on what the fold learned from.

    /usr/bin/python3 -m training.calibrate --fold K --seg build/bin/korvane-seg IN.onnx -o OUT.onnx [--priors none|real|subject]

--priors none (the default since the networks learned the real scans)
leaves the scores as the network gives them: offsets chosen on the fold's
own real scans (--priors real, below) raised CSF by 0.75 and 1.0, and on
the real scans each fold never saw they cost grey matter 0.017 of Dice
and 14 ml of bright cortex called CSF, and CSF itself 0.015 of Dice under
the partial labels: a network that learned a scan is not calibrated by it.

Samples whose labels follow their blurs (thick slabs, partial volume) hold
less of a thin tissue than a sharp scan does, so a network trained on many
of them calls too little CSF, even on the clean image of its own training
subject. This adds constants to the scores (the bias of the last 1x1x1
convolution), chosen on what the fold learned from only. With real
labelled scans (the fold's three, sources.IBSR_FOLDS) they maximise, over
a grid of 0.05, the mean Dice of the three brain tissues under the scans'
partial labels: grey matter wherever the raters' grey matter is brighter
than the scan's CSF/grey midpoint, CSF in the ventricles and wherever they
left 0 darker than it, either where their grey matter is darker, white
matter as they drew it. The subject the fold learned from (Colin27
stripped tight against BrainWeb for fold 0, the ICBM template against its
maps for fold 1) no longer has a say: the template's CSF, the argmax of
maps averaged over many brains, reaches into the cortex, and offsets
chosen on it (CSF +1.0 and, for networks that learned the real scans,
+1.35 to +1.5) took a sixth of the low-contrast scans' grey matter for
CSF. Without real scans (--no-real) the offsets maximise the subject's
mean Dice of grey matter, white matter and CSF, as the first networks'
did. The subjects and scans a fold never saw play no part, so
evaluate.py's "alone" figures stay fair. A stripped brain says how CSF should
compete with grey and white matter, not how it competes with the head's
tissues, so bone and soft tissue take CSF's offset too and a whole head's
CSF does not spread into the scalp. They are written to the model's
metadata (score_offsets).

The file also declares the refinement korvane applies to the ensemble's
scores (metadata intensity_refinement): grey matter, white matter and CSF
re-divided by the image's own intensities about local class means, with
the networks run a second time on the image corrected for the bias field
the first run implies. Its constants were chosen on evaluate.py's cases
(both subjects; see the README), not per fold; one variance for the three
tissues (variance=pooled) since the real scans: with one each, CSF's wide
spread took bright cortex; and local means of the voxels each tissue fills
(purity=8): counted by their share, the voxels of CSF and cortex together
raised CSF's mean and cortex darker than that midpoint became CSF.
"""
import argparse
import os
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper
from scipy import ndimage

from . import evaluate as E
from . import metrics as M
from . import sources as S

CHANNELS = E.CLASS_CHANNELS
OWN_SUBJECT = {0: "colin27 stripped tight", 1: "icbm"}
GRID = np.round(np.arange(-0.5, 1.5001, 0.05), 2)
REFINEMENT = "classes=1,2,3 sigma_mm=8 weight=0.6 iterations=2 bias_mm=20 passes=2 variance=pooled purity=8"


def offsets(channels, wm, csf):
    """The constant added to each of `channels` (model class numbers)."""
    return np.where(channels == E.WM, wm, np.where(np.isin(channels, (E.CSF, E.BONE, E.SOFT)), csf, 0.0))


def log_probabilities(seg, model, image, tmp):
    tpm = E.segment(seg, [model], image, os.path.join(tmp, "tpm.nii.gz"), ["--tpm"])
    return np.log(tpm[..., CHANNELS].astype(np.float32) + 1e-30)


def labels_with(logp, wm, csf):
    shifted = logp + offsets(CHANNELS, wm, csf).astype(np.float32)
    return CHANNELS.astype(np.uint8)[np.argmax(shifted, 1)]


def mean_dice(logp, ref, wm, csf):
    return M.dices(labels_with(logp, wm, csf), ref)["mean"]


def partial_score(logp, ref, bright, wm, csf):
    """A real scan's score: the mean Dice of the three tissues under its
    partial labels."""
    pred = labels_with(logp, wm, csf)
    return (M.partial_grey_dice(pred, ref, bright) + M.dices(pred, ref)["white matter"] +
            M.partial_csf_dice(pred, ref, bright)) / 3.0


def calibration_score(own, real, wm, csf):
    if not real:
        return mean_dice(*own, wm, csf)
    return float(np.mean([partial_score(*r, wm, csf) for r in real]))


def best_offsets(own, real):
    """Coordinate search, CSF first (the prior that moves most), twice."""
    wm = csf = 0.0
    for _ in range(2):
        csf = max(GRID, key=lambda d: calibration_score(own, real, wm, d))
        wm = max(GRID, key=lambda d: calibration_score(own, real, d, csf))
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
    declare(m, "score_offsets", "white matter %+g, CSF, bone and soft tissue %+g (training/calibrate.py)" % (wm, csf))
    return with_refinement(m)


def undeclare(m, keys):
    """Removes the metadata entries of `keys`."""
    kept = [(e.key, e.value) for e in m.metadata_props if e.key not in keys]
    del m.metadata_props[:]
    for k, v in kept:
        e = m.metadata_props.add()
        e.key, e.value = k, v


def declare(m, key, value):
    """Sets a metadata entry, replacing one of the same key."""
    undeclare(m, {key})
    e = m.metadata_props.add()
    e.key, e.value = key, value


def with_refinement(m):
    declare(m, "intensity_refinement", REFINEMENT)
    onnx.checker.check_model(m)
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--fold", type=int, required=True, choices=sorted(OWN_SUBJECT))
    ap.add_argument("--seg", required=True)
    ap.add_argument("-o", "--out", required=True)
    ap.add_argument("--priors", choices=("none", "real", "subject"), default="none",
                    help="no offsets (default); offsets chosen on the fold's real scans; or on its subject alone "
                         "(the first networks' offsets)")
    args = ap.parse_args()
    if args.priors == "none":
        m = onnx.load(args.model)
        onnx.save(with_refinement(m), args.out)
        print("fold %d: no class priors; the refinement declared" % args.fold, flush=True)
        return
    real = []
    with tempfile.TemporaryDirectory() as tmp:
        cases = E.Cases(tmp)
        path, ref, _, mask, _ = cases.cases[OWN_SUBJECT[args.fold]]
        logp = log_probabilities(args.seg, args.model, path, tmp)
        # The brain and a few voxels around it, so that tissue spilled over
        # its edge counts against an offset.
        near = ndimage.binary_dilation(ref > 0 if mask is None else mask | (ref > 0), iterations=3)
        own = (logp[near], ref[near])
        if args.priors == "real":
            for n in S.IBSR_FOLDS[args.fold][0]:
                path, ref, _, mask, (bright, _, _) = cases.cases[E.ibsr_case_name(n)]
                logp = log_probabilities(args.seg, args.model, path, tmp)
                real.append((logp[mask], ref[mask], bright[mask]))
    wm, csf = best_offsets(own, real)
    print("fold %d on %s: white matter %+.2f, CSF %+.2f; score %.4f -> %.4f" % (
        args.fold, "IBSR " + ", ".join(S.IBSR_FOLDS[args.fold][0]) if real else OWN_SUBJECT[args.fold],
        wm, csf, calibration_score(own, real, 0.0, 0.0), calibration_score(own, real, wm, csf)), flush=True)
    onnx.save(with_offsets(args.model, wm, csf), args.out)


if __name__ == "__main__":
    main()
