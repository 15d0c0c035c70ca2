#!/usr/bin/env python3
"""Trains korvane's shipped tissue networks from scratch and exports them.

    /usr/bin/python3 training/train.py --folds 0 --out models/

scripts/train_models.sh runs the two folds at the same time, one process
each; --folds 0 1 trains them one after the other. Seeded per fold:
  fold 0 learns from Colin27 only (whole head and skull-stripped variants)
         and is validated on the ICBM 2009a template, a brain it never sees;
  fold 1 learns from both and is validated on held-out degradations of both.
Each fold gets --minutes of training time (the learning-rate schedule follows
the clock, so the run ends on time on a loaded machine, and the number of
volumes seen depends on the machine's speed; --volumes N fixes it instead).
Every training volume is a new degradation of a source image, resampled to
0.75 mm. A step trains on voxels sampled from --volumes-per-step of the
latest --buffer volumes: the context network of net.py runs on each of those
whole volumes and the perceptron on the sampled voxels. Progress lines show
the loss, validation Dice and the time left. Each fold is exported to ONNX
(OUT/korvane_fold<k>.onnx) and, when korvane-seg is available, checked
against PyTorch through it.
"""
import argparse
import json
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import labels as L  # noqa: E402
from net import CHANNELS, CONTEXT_LEVEL, LEVEL_SCALE, MULTIPLE, Classifier, Export18, gather, interpolate_at, lift, \
    pyramid, sample_points  # noqa: E402

SPACING = 0.75
# Label value -> training class index (position in CHANNELS).
LUT = np.zeros(256, np.int64)
for _k, _c in enumerate(CHANNELS):
    LUT[_c] = _k
CLASS_NAMES = ("background", "grey matter", "white matter", "CSF", "bone", "soft tissue")


def canonical(a):
    """nibabel (x, y, z) order of a RAS image -> korvane's (z, y, x)."""
    return np.ascontiguousarray(a.transpose(2, 1, 0))


def pipeline_normalise(vol):
    """What korvane does before resampling: crop to the box of non-zero
    voxels, z-score over every voxel of the box. Returns (crop, box)."""
    nzv = vol != 0
    box = []
    for axis in range(3):
        other = tuple(a for a in range(3) if a != axis)
        idx = np.nonzero(nzv.any(axis=other))[0]
        box.append(slice(int(idx[0]), int(idx[-1]) + 1) if idx.size else slice(0, vol.shape[axis]))
    box = tuple(box)
    crop = vol[box].astype(np.float32)
    d = crop.astype(np.float64)
    mean = d.mean()
    sd = max(math.sqrt(max((d * d).mean() - mean * mean, 0.0)), 1e-8)
    return ((crop - np.float32(mean)) / np.float32(sd)).astype(np.float32), box


class Sources:
    """The derived images in korvane's canonical layout."""

    def __init__(self, cache):
        d = L.derive(cache)
        self.items = {}
        for name, (img, lab, mask) in d.items():
            self.items[name] = (canonical(img), canonical(lab), canonical(mask))


def make_variant(src, has_head, rng, strength=1.0):
    """One degraded version of a source image and its labels, normalised as
    the pipeline does. Returns (z-scored crop, class-index crop)."""
    img, lab, mask = src
    v = img.astype(np.float32).copy()
    lab = lab.copy()
    kind = "stripped"
    if has_head:
        kind = rng.choice(["head", "stripped", "cut"], p=[0.4, 0.35, 0.25])
    if kind == "stripped":
        m = mask
        if rng.random() < 0.3:
            m = ndimage.binary_erosion(m, iterations=int(rng.integers(1, 3)))
        v[~m] = 0
        lab[~m] = 0
    elif kind == "cut":
        # A smaller field of view: the head ends at one or two planes.
        zz, yy, xx = np.nonzero(mask)
        lo = np.array([zz.min(), yy.min(), xx.min()])
        hi = np.array([zz.max(), yy.max(), xx.max()])
        for axis in rng.choice(3, size=int(rng.integers(1, 3)), replace=False):
            sl = [slice(None)] * 3
            if rng.random() < 0.5:
                sl[axis] = slice(0, int(rng.integers(0, lo[axis] + 15)))
            else:
                sl[axis] = slice(int(rng.integers(hi[axis] - 15, v.shape[axis])), None)
            v[tuple(sl)] = 0
            lab[tuple(sl)] = 0
    inside = v != 0
    if not inside.any():
        return make_variant(src, has_head, rng, strength)
    v /= np.percentile(v[inside], 99)
    np.clip(v, 0, None, out=v)
    # Contrast: gamma.
    g = float(np.exp(rng.normal(0, 0.25 * strength)))
    v = np.power(v, np.clip(g, 0.55, 1.8)).astype(np.float32)
    # Bias field: a smooth multiplicative field.
    amp = rng.uniform(0, 0.3 * strength)
    coarse = torch.from_numpy(rng.normal(0, amp, (1, 1, 4, 4, 4))).float()
    field = F.interpolate(coarse, size=v.shape, mode="trilinear", align_corners=True)[0, 0].numpy()
    v *= np.exp(field)
    # Blur: thick slices on one axis, or a lower resolution overall.
    r = rng.random()
    if r < 0.25 * strength:
        sig = [rng.uniform(0, 0.4) for _ in range(3)]
        sig[int(rng.integers(3))] = rng.uniform(0.6, 1.6)
        v = ndimage.gaussian_filter(v, sig)
    elif r < 0.4 * strength:
        v = ndimage.gaussian_filter(v, rng.uniform(0.4, 0.9))
    # Noise: Rician in a whole head (the air is noisy too), Gaussian inside
    # the brain of a skull-stripped image (its outside stays exactly zero).
    if rng.random() < 0.8:
        sd = rng.uniform(0, 0.07 * strength)
        n1 = rng.standard_normal(v.shape, dtype=np.float32) * np.float32(sd)
        if kind == "stripped":
            v = np.where(inside, np.abs(v + n1), 0).astype(np.float32)
        else:
            n2 = rng.standard_normal(v.shape, dtype=np.float32) * np.float32(sd)
            v = np.sqrt((v + n1) ** 2 + n2 ** 2)
    if kind == "stripped":
        v[~inside] = 0
    z, box = pipeline_normalise(v)
    lab = LUT[lab[box]]
    return z, lab.astype(np.float32), np.flatnonzero((lab >= 1) & (lab <= 3))


def rotation(rng, max_deg):
    a = np.deg2rad(rng.uniform(-max_deg, max_deg, 3))
    cz, sz = math.cos(a[0]), math.sin(a[0])
    cy, sy = math.cos(a[1]), math.sin(a[1])
    cx, sx = math.cos(a[2]), math.sin(a[2])
    rz = np.array([[1, 0, 0], [0, cz, -sz], [0, sz, cz]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rx = np.array([[cx, -sx, 0], [sx, cx, 0], [0, 0, 1]])
    return rz @ ry @ rx


def to_inference_grid(vol, lab, rng, augment=True):
    """The 1 mm crop resampled to 0.75 mm (times a random scale, rotated and
    possibly mirrored), zero-padded to a multiple of MULTIPLE as korvane pads
    a tile. Returns image [1, 1, z, y, x] and labels [z, y, x] tensors."""
    shape = np.array(vol.shape, float)
    if augment:
        scale = np.exp(rng.normal(0, 0.07, 3)).clip(0.85, 1.2)
        rot = rotation(rng, 12 if rng.random() < 0.8 else 30)
        flip = rng.random() < 0.5
    else:
        scale, rot, flip = np.ones(3), np.eye(3), False
    n = np.ceil(shape / (SPACING * scale)).astype(int)
    padded = ((n + MULTIPLE - 1) // MULTIPLE) * MULTIPLE
    lo = np.array([int(rng.integers(0, p - m + 1)) if augment else (p - m) // 2 for p, m in zip(padded, n)])
    axes = [(np.arange(p) - l - (m - 1) / 2.0) * SPACING * s for p, l, m, s in zip(padded, lo, n, scale)]
    u = torch.stack(torch.meshgrid(*[torch.from_numpy(a).float() for a in axes], indexing="ij"), -1)
    if flip:
        u[..., 2] = -u[..., 2]
    p = u @ torch.from_numpy(rot.T).float() + torch.from_numpy((shape - 1) / 2.0).float()
    inside = torch.ones(tuple(padded), dtype=torch.bool)
    for k in range(3):  # the zero padding around the resampled image
        sl = [slice(None)] * 3
        sl[k] = slice(0, lo[k])
        inside[tuple(sl)] = False
        sl[k] = slice(lo[k] + n[k], None)
        inside[tuple(sl)] = False
    if augment and rng.random() < 0.5:
        p += elastic_field(rng, tuple(padded))
    g = 2.0 * p / torch.from_numpy(np.maximum(shape - 1, 1)).float() - 1.0
    grid = g[..., [2, 1, 0]][None]
    del p, u, g
    x = F.grid_sample(torch.from_numpy(vol)[None, None], grid, mode="bilinear", padding_mode="zeros",
                      align_corners=True)
    y = F.grid_sample(torch.from_numpy(lab)[None, None], grid, mode="nearest", padding_mode="zeros",
                      align_corners=True)[0, 0].long()
    x[0, 0][~inside] = 0
    y[~inside] = 0
    if augment and rng.random() < 0.3:
        x, y = tile_crop(x, y, rng)
    return x, y


def elastic_field(rng, shape, sd_mm=2.0):
    """A smooth random displacement (in 1 mm source voxels) on the grid:
    normal offsets on a 5x5x5 lattice, interpolated."""
    coarse = torch.from_numpy(rng.normal(0, sd_mm, (1, 3, 5, 5, 5))).float()
    field = F.interpolate(coarse, size=shape, mode="trilinear", align_corners=True)[0]
    return field.permute(1, 2, 3, 0)


def tile_crop(x, y, rng):
    """A large image reaches a network as tiles that cut through the head;
    the default tile spans 192 to 256 voxels per axis."""
    sl = [slice(None)] * 3
    for axis in range(3):
        n = x.shape[2 + axis]
        size = int(rng.choice([192, 224, 256]))
        if n > size:
            lo = int(rng.integers(0, (n - size) // MULTIPLE + 1)) * MULTIPLE
            sl[axis] = slice(lo, lo + size)
    return x[(slice(None), slice(None)) + tuple(sl)].contiguous(), y[tuple(sl)].contiguous()


def voxel_samples(x, y, rng, n, brain_share=0.5):
    """What training needs of a volume: fixed features, classes and points
    of n voxels (brain_share of them inside the brain, the rest anywhere in
    the grid), and the pyramid level the context network reads."""
    with torch.no_grad():
        full, levels = pyramid(x)
        lifted = lift(levels)
        flat = y.view(-1)
        brain = torch.nonzero((flat >= 1) & (flat <= 3)).view(-1)
        nb = int(n * brain_share) if brain.numel() else 0
        pick = [brain[torch.from_numpy(rng.integers(0, brain.numel(), nb))]] if nb else []
        pick.append(torch.from_numpy(rng.integers(0, flat.numel(), n - nb)))
        pick = torch.cat(pick)
        idx = torch.stack(torch.unravel_index(pick, y.shape), 1) if hasattr(torch, "unravel_index") else \
            torch.from_numpy(np.stack(np.unravel_index(pick.numpy(), tuple(y.shape)), 1))
        return gather(full, lifted, idx), flat[pick], idx, levels[CONTEXT_LEVEL].clone()


class Sampled:
    """A volume's voxel samples (see voxel_samples)."""

    def __init__(self, fixed, classes, idx, level):
        self.fixed, self.classes, self.idx, self.level = fixed, classes, idx, level

    def pick(self, rng, n):
        i = torch.from_numpy(rng.integers(0, len(self.classes), n))
        return Sampled(self.fixed[i], self.classes[i], self.idx[i], self.level)


# The context level of an image that is zero (the pipeline's padding) is
# this constant vector; padding a level with it equals padding the image.
PAD_LEVEL = pyramid(torch.zeros(1, 1, MULTIPLE, MULTIPLE, MULTIPLE))[1][CONTEXT_LEVEL][0, :, 0, 0, 0]


def scores(clf, parts):
    """Class scores of the sampled voxels of several volumes. Their context
    levels are padded to one extent (as zero images) and run as one batch:
    PyTorch's fast CPU convolution takes a batch of two or more."""
    shape = [max(p.level.shape[2 + a] for p in parts) for a in range(3)]
    pad_value = PAD_LEVEL.view(1, -1, 1, 1, 1)
    batch = torch.cat([F.pad(p.level - pad_value, sum(((0, shape[a] - p.level.shape[2 + a]) for a in
                                                      (2, 1, 0)), ())) for p in parts]) + pad_value
    if len(parts) == 1:
        batch = torch.cat([batch, batch])
    context = clf.context(batch)
    full = [n * LEVEL_SCALE for n in shape]
    out = []
    for b, p in enumerate(parts):
        ctx = interpolate_at(context[b:b + 1], sample_points(p.idx, full))
        out.append(clf(torch.cat([p.fixed, ctx], 1)))
    return out


def dice_scores(pred, target, classes=(1, 2, 3)):
    out = {}
    for c in classes:
        a, b = pred == c, target == c
        s = int(a.sum() + b.sum())
        out[CLASS_NAMES[c]] = 2.0 * int((a & b).sum()) / s if s else float("nan")
    return out


def fmt_time(s):
    s = max(0, int(s))
    return "%d:%02d:%02d" % (s // 3600, s % 3600 // 60, s % 60)


def train_fold(fold, sources, args, log):
    rng = np.random.default_rng(args.seed + 1000 * fold)
    torch.manual_seed(args.seed + 1000 * fold)
    items = sources.items
    if fold == 0:
        train = [("colin_head", True)]
        val_specs = [("icbm", False, False)]  # (name, has_head, degrade)
    else:
        train = [("colin_head", True), ("icbm", False)]
        val_specs = [("colin_head", True, True), ("icbm", False, True)]
    vrng = np.random.default_rng(args.seed + 7 + fold)
    val = []
    for name, head, degrade in val_specs:
        if degrade:
            vol, lab, _ = make_variant(items[name], head, vrng, strength=1.3)
        else:
            vol, box = pipeline_normalise(items[name][0].astype(np.float32))
            lab = LUT[items[name][1][box]].astype(np.float32)
        x, y = to_inference_grid(vol, lab, vrng, augment=False)
        val.append(Sampled(*voxel_samples(x, y, vrng, args.val_voxels)))
    log("fold %d: train on %s, validate on %s (%d voxels)" % (
        fold, [t[0] for t in train], [v[0] + (" degraded" if v[2] else "") for v in val_specs],
        sum(len(v.classes) for v in val)))

    clf = Classifier()
    opt = torch.optim.AdamW(clf.parameters(), lr=args.lr, weight_decay=1e-4)
    budget = args.minutes * 60.0
    t0 = time.time()
    buffer = []
    volumes = steps = 0
    history = []
    losses = []
    next_val = args.val_every
    while True:
        elapsed = time.time() - t0
        frac = volumes / args.volumes if args.volumes else elapsed / budget
        if frac >= 1.0:
            break
        n, h = train[int(rng.integers(len(train)))]
        vol, lab, _ = make_variant(items[n], h, rng)
        x, y = to_inference_grid(vol, lab, rng)
        buffer.append(Sampled(*voxel_samples(x, y, rng, args.voxels)))
        del x, y
        buffer = buffer[-args.buffer:]
        volumes += 1
        lr = args.lr * 0.5 * (1 + math.cos(math.pi * min(frac, 1.0)))
        for gp in opt.param_groups:
            gp["lr"] = lr
        for _ in range(args.steps_per_volume):
            chosen = rng.choice(len(buffer), size=min(args.volumes_per_step, len(buffer)), replace=False)
            parts = [buffer[int(i)].pick(rng, args.batch // len(chosen)) for i in chosen]
            loss = sum(F.cross_entropy(s, p.classes) for s, p in zip(scores(clf, parts), parts)) / len(parts)
            opt.zero_grad()
            loss.backward()
            opt.step()
            losses.append(float(loss))
            steps += 1
        el = time.time() - t0
        left = el * (args.volumes - volumes) / volumes if args.volumes else budget - el
        log("fold %d volume %3d (%s)  loss %.4f  lr %.2e  elapsed %s  left %s" % (
            fold, volumes, n, float(np.mean(losses[-args.steps_per_volume:])), lr, fmt_time(el),
            fmt_time(left)))
        if volumes >= next_val:
            next_val += args.val_every
            d = validate(clf, val)
            history.append({"volumes": volumes, "minutes": round(el / 60, 1), **d})
            log("fold %d volume %3d  validation Dice  %s" % (
                fold, volumes, "  ".join("%s %.3f" % (k, v) for k, v in d.items())))
    d = validate(clf, val)
    history.append({"volumes": volumes, "minutes": round((time.time() - t0) / 60, 1), **d})
    log("fold %d done: %d volumes, %d steps in %s, validation Dice %s" % (
        fold, volumes, steps, fmt_time(time.time() - t0), d))
    return clf, {"volumes": volumes, "steps": steps, "minutes": round((time.time() - t0) / 60, 1),
                 "train": [t[0] for t in train],
                 "validation": [v[0] + (" (degraded)" if v[2] else "") for v in val_specs],
                 "history": history}


@torch.no_grad()
def validate(clf, val):
    pred = torch.cat([s for v in val for s in scores(clf, [v])]).argmax(1).numpy()
    d = dice_scores(pred, torch.cat([v.classes for v in val]).numpy())
    d["mean"] = float(np.nanmean(list(d.values())))
    return {k: round(v, 4) for k, v in d.items()}


def declare_output(m):
    """The exporter leaves the output's batch extent symbolic; korvane runs
    one tile at a time, so declare [1, 18, z, y, x]."""
    dims = m.graph.output[0].type.tensor_type.shape.dim
    dims[0].Clear()
    dims[0].dim_value = 1
    dims[1].Clear()
    dims[1].dim_value = 18
    for d, name in zip(dims[2:], "zyx"):
        if not d.HasField("dim_value"):
            d.dim_param = name


def export(net, path):
    import onnx
    wrapper = Export18(net).eval()
    x = torch.zeros(1, 1, 64, 64, 64)
    spatial = {2: "z", 3: "y", 4: "x"}
    torch.onnx.export(wrapper, x, path, opset_version=17, input_names=["image"],
                      output_names=["scores"], dynamic_axes={"image": spatial, "scores": spatial},
                      do_constant_folding=True)
    m = onnx.load(path)
    declare_output(m)
    del m.metadata_props[:]
    for k, v in (("spatial_multiple", str(MULTIPLE)), ("classes", "0 background, 1 grey matter, "
                 "2 white matter, 3 CSF, 13 bone, 14 soft tissue; other channels never win"),
                 ("spacing_mm", str(SPACING)), ("producer", "korvane training/train.py")):
        e = m.metadata_props.add()
        e.key, e.value = k, v
    onnx.checker.check_model(m)
    onnx.save(m, path)
    return wrapper


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(HERE, "..", "models"))
    ap.add_argument("--work", default=os.path.join(HERE, "..", "build", "training"),
                    help="derived labels and logs (not shipped)")
    ap.add_argument("--minutes", type=float, default=45.0, help="training time per fold")
    ap.add_argument("--folds", type=int, nargs="+", default=[0, 1])
    ap.add_argument("--seed", type=int, default=20261215)
    ap.add_argument("--voxels", type=int, default=60000, help="voxels sampled per degraded volume")
    ap.add_argument("--buffer", type=int, default=24, help="volumes whose voxels are trained on")
    ap.add_argument("--steps-per-volume", type=int, default=16)
    ap.add_argument("--volumes-per-step", type=int, default=2)
    ap.add_argument("--batch", type=int, default=4096)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--val-voxels", type=int, default=200000)
    ap.add_argument("--val-every", type=int, default=10, help="volumes between validations")
    ap.add_argument("--volumes", type=int, default=0,
                    help="train on this many degraded volumes per fold instead of --minutes (a "
                         "schedule that does not depend on the machine's speed)")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--seg", default="", help="korvane-seg for the export check and validation")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.work, exist_ok=True)
    logf = open(os.path.join(args.work, "train_%s.log" % "_".join(map(str, args.folds))), "a")

    def log(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        logf.write(line + "\n")
        logf.flush()

    log("command: " + " ".join(sys.argv))
    t_all = time.time()
    sources = Sources(args.work)
    record = {"command": "/usr/bin/python3 training/train.py " + " ".join(sys.argv[1:]),
              "seed": args.seed, "spacing_mm": SPACING, "voxels_per_volume": args.voxels, "batch": args.batch,
              "minutes_per_fold": args.minutes, "folds": {}}
    for fold in args.folds:
        net, info = train_fold(fold, sources, args, log)
        path = os.path.join(args.out, "korvane_fold%d.onnx" % fold)
        wrapper = export(net, path)
        torch.save(net.state_dict(), os.path.join(args.work, "fold%d.pt" % fold))
        info["file"] = os.path.basename(path)
        info["bytes"] = os.path.getsize(path)
        record["folds"][str(fold)] = info
        log("fold %d exported to %s (%d bytes)" % (fold, path, info["bytes"]))
        seg = args.seg or find_seg()
        if seg:
            import check_export
            err = check_export.compare(wrapper, path, seg, args.work)
            info["onnx_vs_pytorch_max_prob_diff"] = err
            log("fold %d: ONNX through korvane-seg vs PyTorch, largest probability difference %.2e" % (fold, err))
    record["total_minutes"] = round((time.time() - t_all) / 60, 1)
    rec_path = os.path.join(args.work, "train_record_%s.json" % "_".join(map(str, args.folds)))
    with open(rec_path, "w") as f:
        json.dump(record, f, indent=1)
    log("training done in %s; record in %s" % (fmt_time(time.time() - t_all), rec_path))


def find_seg():
    for d in ("build",):
        p = os.path.join(HERE, "..", d, "bin", "korvane-seg")
        if os.access(p, os.X_OK):
            return os.path.normpath(p)
    return ""


if __name__ == "__main__":
    main()
