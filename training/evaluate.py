#!/usr/bin/env python3
"""Whole-volume validation of the exported networks through korvane-seg.

    /usr/bin/python3 training/evaluate.py --models models/ --seg build/bin/korvane-seg

Runs the real pipeline (default options), the first fold alone on the ICBM
images and the ensemble on Colin27:
  icbm            the ICBM 2009a template (skull-stripped), against the
                  teacher's labels and against the template's own grey- and
                  white-matter maps (argmax of GM, WM, 1 - GM - WM);
  icbm_degraded   the same with noise, a bias field and 1.5 mm slices;
  ch2bet, ch2     Colin27 skull-stripped and whole head, against the teacher.
Fold 0 never saw ICBM; fold 1, and so the ensemble, did (and every model saw
Colin27), so only fold 0's ICBM rows measure a subject it did not learn from.
Writes the figures as JSON (--json) and prints a table; results are cached
per model file content and image in WORK/evaluation_cache.json.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import nibabel as nib
import numpy as np
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import labels as L  # noqa: E402
from net import MULTIPLE  # noqa: E402

TISSUES = ((1, "grey matter"), (2, "white matter"), (3, "CSF"))


def dices(pred, ref, region=None):
    out = {}
    for c, name in TISSUES:
        a, b = pred == c, ref == c
        if region is not None:
            a, b = a & region, b & region
        s = int(a.sum() + b.sum())
        out[name] = round(2.0 * int((a & b).sum()) / s, 4) if s else None
    vals = [v for v in out.values() if v is not None]
    out["mean"] = round(float(np.mean(vals)), 4)
    return out


def segment(seg, models, image, tmp, name):
    out = os.path.join(tmp, name + "_labels.nii.gz")
    env = dict(os.environ)
    env.pop("KORVANE_WEIGHTS_BASE_URL", None)
    subprocess.run([seg, "--models", ",".join(models), "--quiet", image, "-o", out], check=True, env=env)
    return np.asarray(nib.load(out).dataobj)


def digest(path):
    """Identity of a network: its nodes and weights (not the declared shapes)."""
    import hashlib
    import onnx
    m = onnx.load(path)
    h = hashlib.sha256()
    for part in list(m.graph.node) + list(m.graph.initializer):
        h.update(part.SerializeToString())
    return h.hexdigest()[:16]


def score(pred, ref, name, d, maps):
    r = {"vs teacher": dices(pred, ref)}
    if name.startswith("icbm"):
        r["vs template maps"] = dices(pred, maps)
    if name == "ch2":
        brain = d["colin_head"][2]
        tissue = np.isin(pred, (1, 2, 3))
        head = np.isin(pred, (13, 14))
        ref_head = np.isin(ref, (13, 14))
        r["brain tissue outside the brain mask dilated 3 mm (ml)"] = round(
            float((tissue & ~ndimage.binary_dilation(brain, iterations=3)).sum()) / 1000, 1)
        r["bone or soft tissue inside the brain mask eroded 3 mm (ml)"] = round(
            float((head & ndimage.binary_erosion(brain, iterations=3)).sum()) / 1000, 1)
        r["bone+soft tissue Dice vs teacher"] = round(
            2.0 * float((head & ref_head).sum()) / max(1, int(head.sum() + ref_head.sum())), 4)
    return r


def degraded_icbm(path_out):
    img = nib.load(os.path.join(L.ICBM, "t1.nii.gz"))
    v = np.asarray(img.dataobj, dtype=np.float32)
    rng = np.random.default_rng(11)
    inside = v > 0
    zz = np.linspace(-1, 1, v.shape[2])[None, None, :]
    xx = np.linspace(-1, 1, v.shape[0])[:, None, None]
    v = v * np.exp(0.15 * zz - 0.1 * xx)
    v = ndimage.gaussian_filter(v, (0.3, 0.3, 1.0))  # thicker slices along z
    v = np.abs(v + rng.normal(0, 0.04 * v[inside].max(), v.shape))
    v[~inside] = 0
    nib.save(nib.Nifti1Image(v.astype(np.float32), img.affine), path_out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--models", default=os.path.join(HERE, "..", "models"))
    ap.add_argument("--seg", required=True)
    ap.add_argument("--work", default=os.path.join(HERE, "..", "build", "training"))
    ap.add_argument("--json", default="")
    ap.add_argument("--quick", action="store_true", help="the ensemble only")
    ap.add_argument("--first-only", action="store_true", help="the first model alone only")
    ap.add_argument("--card", default="", help="write the models' record (training + validation) here")
    ap.add_argument("--command", default="scripts/train_models.sh", help="training command for the record")
    args = ap.parse_args()
    d = L.derive(args.work)
    files = sorted(f for f in os.listdir(args.models) if f.endswith(".onnx"))
    paths = [os.path.join(args.models, f) for f in files]
    # (run name, models, images): the first fold alone on the brain it never
    # saw, the ensemble on everything.
    plan = [] if args.first_only else [("ensemble", paths, ("ch2bet", "ch2"))]
    if not args.quick:
        plan.insert(0, (files[0], paths[:1], ("icbm", "icbm_degraded")))
    _, maps = L.teacher_vs_icbm_maps(d["icbm"][1])
    cache_path = os.path.join(args.work, "evaluation_cache.json")
    cache = json.load(open(cache_path)) if os.path.exists(cache_path) else {}
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        deg = os.path.join(tmp, "icbm_degraded.nii.gz")
        degraded_icbm(deg)
        images = {
            "icbm": (os.path.join(L.ICBM, "t1.nii.gz"), d["icbm"][1]),
            "icbm_degraded": (deg, d["icbm"][1]),
            "ch2bet": (os.path.join(L.MRICRON, "ch2bet.nii.gz"), np.where(d["colin_head"][2], d["colin_head"][1], 0)),
            "ch2": (os.path.join(L.MRICRON, "ch2.nii.gz"), d["colin_head"][1]),
        }
        for run, models, names in plan:
            key_models = "+".join(digest(m) for m in models)
            for name in names:
                key = key_models + ":" + name
                if key in cache:
                    r = cache[key]
                else:
                    path, ref = images[name]
                    r = score(segment(args.seg, models, path, tmp, name), ref, name, d, maps)
                    cache[key] = r
                    with open(cache_path, "w") as f:
                        json.dump(cache, f, indent=1)
                results.setdefault(run, {})[name] = r
                print("%-22s %-14s %s" % (run, name, json.dumps(r)), flush=True)
    teacher_check, _ = L.teacher_vs_icbm_maps(d["icbm"][1])
    results["teacher vs template maps (icbm)"] = {k: round(v, 4) for k, v in
                                                  zip(("grey matter", "white matter", "CSF"), teacher_check.values())}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if args.card:
        write_card(args, files, results)
    return results


def write_card(args, files, results):
    folds = {}
    for name in sorted(os.listdir(args.work)):
        if name.startswith("train_record_") and name.endswith(".json"):
            with open(os.path.join(args.work, name)) as f:
                rec = json.load(f)
            for k, v in rec["folds"].items():
                v.update({key: rec[key] for key in ("command", "seed", "voxels_per_volume", "batch", "minutes_per_fold")})
                folds[k] = v
    card = {
        "models": files,
        "training command": args.command,
        "classes": {"0": "background", "1": "grey matter", "2": "white matter", "3": "CSF",
                    "13": "bone", "14": "soft tissue (scalp, muscle, fat, eyes)",
                    "other channels": "never win (constant score -10000)"},
        "input": "[1, 1, z, y, x] float: the crop box of non-zero voxels z-scored, resampled to 0.75 mm",
        "output": "[1, 18, z, y, x] raw class scores",
        "spatial multiple": MULTIPLE,
        "spacing_mm": 0.75,
        "data": {
            "colin27": "Debian mricron-data ch2.nii.gz (whole head) and ch2bet.nii.gz (its brain mask), 1 mm",
            "icbm152_2009a_sym": "t1.nii.gz (skull-stripped template, 1 mm); gm/wm maps only to check the labels",
            "labels": "teacher: k-means means, shared-variance Gaussian mixture and Potts MRF (ICM) inside the "
                      "brain; outside the Colin27 brain, bone (dark) and soft tissue (bright) inside the head "
                      "by intensity and morphology",
        },
        "folds": folds,
        "whole-volume validation through korvane-seg (Dice)": results,
        "validation note": "fold 0 never saw ICBM: its icbm rows are the only subject it did not learn from; "
                           "fold 1 and the ensemble saw both subjects, so their rows measure fit, not "
                           "generalisation. The teacher labels are a k-means/MRF segmentation, not FAST.",
        "licence of derived data": "The networks are derived from the ICBM 2009a template. Copyright (C) "
            "1993-2009 Louis Collins, McConnell Brain Imaging Centre, Montreal Neurological Institute, "
            "McGill University. Permission to use, copy, modify, and distribute this software and its "
            "documentation for any purpose and without fee is hereby granted, provided that the above "
            "copyright notice appear in all copies. The authors and McGill University make no "
            "representations about the suitability of this software for any purpose. It is provided "
            "\"as is\" without express or implied warranty.",
    }
    with open(args.card, "w") as f:
        json.dump(card, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
