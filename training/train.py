"""Trains one fold of korvane's shipped tissue networks, resumably.

    /usr/bin/python3 -m training.train --fold 0 --steps 7000 --checkpoints training/checkpoints

Folds (seeded per fold):
  fold 0 learns from Colin27 only (ch2.nii.gz with the BrainWeb labels) and
         is validated on the ICBM 2009a template, a brain it never sees;
  fold 1 learns from the ICBM template only (its grey/white maps; its
         synthetic images get heads of drawn shells or, with --shells head,
         mostly the tissues outside the brain of the BrainWeb Colin27 model)
         and is validated on Colin27 against the BrainWeb labels, a brain
         and an image it never sees (with --shells head, its head's geometry
         is seen, so its bone and soft tissue scores there measure fit).
From step 9400 a share of the steps (--real-share) learns from labelled
real scans: each fold's own three (sources.IBSR_FOLDS) by default; with
--real-scans all, all six; with all-but-NN, the five others (one network of
a leave-one-subject-out validation, scored on NN alone).
Each step trains on one fresh sample (synth.py); the sample of step k is a
function of (seed, fold, k) alone, and the learning rate follows the step
count, so a run reproduces on any machine and a resumed run continues
exactly where its checkpoint was written. A checkpoint (weights and
optimiser state, under 10 MB) is written every --checkpoint-every steps and
at least every --checkpoint-minutes; --resume starts from it. When the
fold reaches --steps, its network is exported to ONNX (OUT/korvane_fold<k>.onnx).
What is exported is an exponential moving average of the weights (over
about the last 100 steps): with one sample per step the raw weights carry
the noise of the latest samples, and the average is the better network at
any point of the schedule, so a run under way can be exported too.
"""
import argparse
import copy
import json
import math
import os
import signal
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

from . import metrics as M
from . import real_samples, synth
from . import sources as S
from . import narrow_head
from .net import HEAD, HINGES_AT, MULTIPLE, N_OUT, SPACING, Export18, TissueNet, grow_state

HERE = os.path.dirname(os.path.abspath(__file__))

FOLDS = {0: (["colin27"], ["icbm"]), 1: (["icbm"], ["colin27"])}
REAL_FOLDS = S.IBSR_FOLDS
EMA_DECAY = 0.99


def lr_at(step, args):
    if step < args.warmup:
        return args.lr * (step + 1) / args.warmup
    frac = (step - args.warmup) / max(1, args.steps - args.warmup)
    return args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * min(frac, 1.0))))


def loss_fn(logits, y, edge_weight=0.0):
    """Cross-entropy and soft Dice; with `edge_weight`, also the mean
    cross-entropy of the voxels on either side of the background's edge
    (a stripped brain's mask, a head's outline). They are a few per cent
    of a sample and were where a network put its boundary a voxel off."""
    voxel_ce = F.cross_entropy(logits, y[None], reduction="none")
    ce = voxel_ce.mean()
    if edge_weight:
        bg = (y == 0).float()[None, None]
        edge = (F.max_pool3d(bg, 3, 1, 1) != -F.max_pool3d(-bg, 3, 1, 1))[0]
        if bool(edge.any()):
            ce = ce + edge_weight * voxel_ce[edge].mean()
    p = torch.softmax(logits, 1)[0].reshape(logits.shape[1], -1)
    onehot = F.one_hot(y.reshape(-1), logits.shape[1]).T.float()
    present = onehot.sum(1) > 0
    inter = (p * onehot).sum(1)
    dice = (2 * inter + 1) / (p.sum(1) + onehot.sum(1) + 1)
    return ce + (1 - dice[present]).mean()


def partial_loss(logits, targets, edge_weight=0.0):
    """loss_fn for partial labels (sources.T_*): the cross-entropy of the set
    of classes a voxel's label allows (minus the log of their summed
    probability), and soft Dice over what the labels decide: background,
    white matter, and grey matter with CSF together."""
    logp = F.log_softmax(logits, 1)[0]
    allowed = torch.from_numpy(S.TARGET_CLASSES)[targets].permute(3, 0, 1, 2)
    voxel_ce = -torch.logsumexp(logp.masked_fill(~allowed, float("-inf")), 0)
    ce = voxel_ce.mean()
    if edge_weight:
        bg = (targets == S.T_BG).float()[None, None]
        edge = (F.max_pool3d(bg, 3, 1, 1) != -F.max_pool3d(-bg, 3, 1, 1))[0, 0]
        if bool(edge.any()):
            ce = ce + edge_weight * voxel_ce[edge].mean()
    p = logp.exp()
    groups = ((p[0], targets == S.T_BG), (p[2], targets == S.T_WM),
              (p[1] + p[3], (targets == S.T_GM) | (targets == S.T_CSF) | (targets == S.T_GM_OR_CSF)))
    dice = [(2 * (q * m).sum() + 1) / (q.sum() + m.sum() + 1) for q, m in groups if bool(m.any())]
    return ce + (1 - torch.stack(dice)).mean()


def validation_set(subjects, fold, seed):
    """Fixed volumes of the subjects a fold never trains on, each with the
    classes it is scored on: the real image as it is, stripped; a
    synthetic, degraded one; and a whole head, scored on bone and soft
    tissue too."""
    gen = synth.Generator(subjects)
    brain_tissues, head_tissues = (1, 2, 3), (1, 2, 3, 4, 5)
    out = []
    for k, s in enumerate(subjects):
        rng = np.random.default_rng([seed, 99, fold, k])
        brain = torch.from_numpy(s.brain)
        all_classes = torch.from_numpy(S.CODE_TO_CLASS)[torch.from_numpy(s.codes).long()]
        img = torch.from_numpy(s.image.copy())
        img[~brain] = 0
        classes = S.strip_to_mask(all_classes.clone(), brain)
        x, y = synth.prepare(img, classes, rng, MULTIPLE)
        out.append((s.name + " real stripped", x[None, None], y, brain_tissues))
        x, y, desc = gen.sample(rng, MULTIPLE, synthetic_share=1.0, whole_share=1.0, normalise="whole")
        out.append((desc, x, y, brain_tissues))
        # The subject's own head where it has one, else a synthetic one.
        if s.head:
            x, y = synth.prepare(torch.from_numpy(s.image.copy()), all_classes,
                                 np.random.default_rng([seed, 98, fold, k]), MULTIPLE)
            out.append((s.name + " real head", x[None, None], y, head_tissues))
        else:
            for attempt in range(100):
                x, y, desc = gen.sample(np.random.default_rng([seed, 98, fold, k, attempt]), MULTIPLE,
                                        synthetic_share=1.0, whole_share=1.0, normalise="whole")
                if desc.endswith(" head"):
                    out.append((desc, x, y, head_tissues))
                    break
    return out


def real_validation_set(scans, fold, seed):
    """The labelled real scans a fold never trains on, as they are; scored by
    their raters' classes ("rater") and with the CSF a network finds inside
    the raters' grey matter counted as grey matter ("rater" convention)."""
    return [("%s (%s) as labelled" % (s.name, s.group), *real_samples.scoring_case(
        s, np.random.default_rng([seed, 97, fold, k]), MULTIPLE), "rater") for k, s in enumerate(scans)]


def rater_dices(pred, ref):
    out = M.dices(pred, ref)
    out["grey matter, sulcal CSF as grey"] = M.grey_dice_csf_as_grey(pred, ref)
    return out


@torch.no_grad()
def validate(net, val):
    net.eval()
    res = {}
    for name, x, y, tissues in val:
        pred = net(x).argmax(1)[0]
        res[name] = rater_dices(pred, y) if tissues == "rater" else \
            M.dices(pred, y, [(c, S.CLASS_NAMES[c]) for c in tissues])
    net.train()
    return res


def checkpoint_path(args):
    return os.path.join(args.checkpoints, "fold%d.pt" % args.fold)


@torch.no_grad()
def update_average(average, net, step):
    # Early in a run the average would still remember the random start.
    d = min(EMA_DECAY, (1 + step) / (10 + step))
    for a, p in zip(average.parameters(), net.parameters()):
        a.mul_(d).add_(p, alpha=1 - d)


def hinge_count(args):
    return len(HINGES_AT) if args.hinges else 0


def recipe(args):
    """What decides the samples and the updates from a step on."""
    return {"steps": args.steps, "lr": args.lr, "warmup": args.warmup, "synthetic_share": args.synthetic_share,
            "whole_share": args.whole_share, "tiles": args.tiles, "batch": args.batch,
            "bands": args.bands, "normalise": args.normalise, "reuse": args.reuse, "augment": args.augment,
            "shells": args.shells, "hinges": hinge_count(args),
            "labels": args.labels, "ranges": args.ranges, "edge_weight": args.edge_weight,
            "real_share": args.real_share, "unlabelled": args.unlabelled, "head": args.head,
            "real_scans": args.real_scans}


# Runs written before recipes were recorded used these from step 0.
FIRST_RECIPE = {"from_step": 0, "steps": 4000, "lr": 1e-3, "warmup": 200, "synthetic_share": 0.5,
                "whole_share": 0.2, "tiles": "large", "batch": 1, "bands": False,
                "normalise": "tile", "reuse": 1, "augment": "strong", "shells": "drawn",
                "hinges": False, "labels": "crisp", "ranges": "narrow", "edge_weight": 0.0,
                "real_share": 0.0, "unlabelled": "any", "head": HEAD, "real_scans": "fold"}


def real_scan_split(fold, which):
    """(learned, held out) labelled real scans: the fold's own (REAL_FOLDS),
    all of them, or all but one ("all-but-NN": one network of a
    leave-one-subject-out validation)."""
    if which == "fold":
        return REAL_FOLDS[fold]
    every = S.IBSR_LABELLED
    if which == "all":
        return every, ()
    left = which[len("all-but-"):] if which.startswith("all-but-") else None
    if left not in every:
        raise ValueError("--real-scans takes fold, all or all-but-NN with NN one of %s" % ", ".join(every))
    return tuple(n for n in every if n != left), (left,)


def continue_recipe(args, given):
    """On --resume, every recipe option not on the command line (`given`)
    takes the value of the checkpoint's last phase, so that a plain
    --resume carries a stopped phase on to its end and only what is given
    starts a new phase."""
    last = {**FIRST_RECIPE, **torch.load(checkpoint_path(args)).get("phases", [FIRST_RECIPE])[-1]}
    for key in recipe(args):
        flag = "--" + key.replace("_", "-")
        if flag in given or "--no-" + flag[2:] in given:
            continue
        setattr(args, key, bool(last[key]) if key == "hinges" else last[key])


def real_scans_learned(fold, phases):
    """Every labelled real scan some phase of a run learned from."""
    learned = set()
    for phase in phases:
        phase = {**FIRST_RECIPE, **phase}
        if phase["real_share"] > 0:
            learned.update(real_scan_split(fold, phase["real_scans"])[0])
    return tuple(sorted(learned))


def architecture(phases):
    """(bands, hinge count) of the network a run's phases describe: the
    histogram inputs are the run's from its first step; hinges may be
    added from a later step, never removed."""
    return phases[0].get("bands", False), int({**FIRST_RECIPE, **phases[-1]}["hinges"] or 0)


def head_width(phases):
    """Channels of the 1 mm head of the network a run's phases describe."""
    return int({**FIRST_RECIPE, **phases[-1]}["head"])


def save_checkpoint(args, net, average, opt, step, history, seconds, phases):
    """Weights in float32, the optimiser's moments in bfloat16 (they only
    steer the next steps; float16 would flush small second moments to zero
    and turn Adam's next steps into jumps), and the averaged weights: about 8.3 MB."""
    live = opt.state_dict()  # its per-parameter entries are the optimiser's own: copy, never convert in place
    state = {"param_groups": live["param_groups"],
             "state": {i: {k: v.to(torch.bfloat16) if k in ("exp_avg", "exp_avg_sq") else v for k, v in st.items()}
                       for i, st in live["state"].items()}}
    tmp = checkpoint_path(args) + ".tmp"
    torch.save({"net": net.state_dict(), "average": average.state_dict(), "opt": state, "step": step,
                "history": history, "seconds": seconds, "fold": args.fold, "seed": args.seed,
                "phases": phases}, tmp)
    os.replace(tmp, checkpoint_path(args))


def load_checkpoint(args, net, average, opt, log=print, samples=None):
    """Checkpoints written before the average existed start it from the
    weights. A network that has grown hinges since the checkpoint
    (net.grow_state: the output stays the old network's) starts its
    optimiser afresh; so does one whose head is narrower than the
    checkpoint's (narrow_head, fitted on `samples()`), from the averaged
    weights."""
    ck = torch.load(checkpoint_path(args))
    own = net.state_dict()
    fits = ck["net"].keys() == own.keys() and all(v.shape == own[k].shape for k, v in ck["net"].items())
    if ck["average"]["fine.weight"].shape[0] > own["fine.weight"].shape[0]:
        bands, hinges = architecture(ck.get("phases", [FIRST_RECIPE]))
        state, kept = narrow_head.narrow_network(ck["average"], bands, hinges, own["fine.weight"].shape[0], samples())
        net.load_state_dict(state)
        average.load_state_dict(state)
        log("fold %d: the head narrowed from %d to %d channels (it keeps %.2f %% of the decisions); "
            "its optimiser starts afresh" % (args.fold, ck["average"]["fine.weight"].shape[0],
                                             own["fine.weight"].shape[0], 100 * kept))
    elif not fits:
        net.load_state_dict(grow_state(ck["net"], net))
        average.load_state_dict(grow_state(ck.get("average", ck["net"]), average))
        log("fold %d: the network grew hinges; its optimiser starts afresh" % args.fold)
    else:
        net.load_state_dict(ck["net"])
        average.load_state_dict(ck.get("average", ck["net"]))
        state = ck["opt"]
        for st in state["state"].values():
            for k in ("exp_avg", "exp_avg_sq"):
                st[k] = st[k].float()
        opt.load_state_dict(state)
    return ck["step"], ck["history"], ck["seconds"], ck.get("phases", [FIRST_RECIPE])


def declare_output(m):
    """The exporter leaves the output's batch extent symbolic; korvane runs
    one tile at a time, so declare [1, 18, z, y, x]."""
    dims = m.graph.output[0].type.tensor_type.shape.dim
    dims[0].Clear()
    dims[0].dim_value = 1
    dims[1].Clear()
    dims[1].dim_value = N_OUT
    for d, name in zip(dims[2:], "zyx"):
        if not d.HasField("dim_value"):
            d.dim_param = name


def export(net, path, lean=True, real_learned=()):
    """`lean`: the graph of Export18's lean form, the same function in
    operators ONNX Runtime runs faster. The labelled real scans the network
    learned from go to its metadata (real_scans_learned), so that an
    evaluation scores it only on the others."""
    import onnx
    wrapper = Export18(net, lean=lean).eval()
    x = torch.zeros(1, 1, 2 * MULTIPLE, 2 * MULTIPLE, 2 * MULTIPLE)
    spatial = {2: "z", 3: "y", 4: "x"}
    torch.onnx.export(wrapper, x, path, opset_version=17, input_names=["image"],
                      output_names=["scores"], dynamic_axes={"image": spatial, "scores": spatial},
                      do_constant_folding=True)
    m = onnx.load(path)
    declare_output(m)
    del m.metadata_props[:]
    for k, v in (("spatial_multiple", str(MULTIPLE)), ("classes", "0 background, 1 grey matter, "
                 "2 white matter, 3 CSF, 13 bone, 14 soft tissue; other channels never win"),
                 ("spacing_mm", "%g" % SPACING), ("producer", "korvane training/train.py"),
                 ("real_scans_learned", " ".join(sorted(real_learned)))):
        e = m.metadata_props.add()
        e.key, e.value = k, v
    onnx.checker.check_model(m)
    onnx.save(m, path)
    return wrapper


def main():
    # No abbreviated options: continue_recipe tells the given ones by name.
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                 allow_abbrev=False)
    ap.add_argument("--fold", type=int, required=True, choices=sorted(FOLDS))
    ap.add_argument("--steps", type=int, default=7000,
                    help="length of the schedule (on --resume, the checkpoint's unless given)")
    ap.add_argument("--stop-at", type=int, default=0, help="stop (with a checkpoint) at this step")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--checkpoints", default=os.path.join(HERE, "checkpoints"))
    ap.add_argument("--checkpoint-every", type=int, default=100)
    ap.add_argument("--checkpoint-minutes", type=float, default=15.0)
    ap.add_argument("--out", default=os.path.join(HERE, "..", "build", "training", "models"))
    ap.add_argument("--work", default=os.path.join(HERE, "..", "build", "training"))
    ap.add_argument("--seed", type=int, default=20261215)
    ap.add_argument("--lr", type=float, default=1e-3, help="peak of the cosine schedule")
    ap.add_argument("--warmup", type=int, default=200)
    ap.add_argument("--synthetic-share", type=float, default=0.5)
    ap.add_argument("--whole-share", type=float, default=0.3, help="share of samples that span the whole head")
    ap.add_argument("--tiles", choices=("large", "small"), default="small", help="extents of the other samples")
    ap.add_argument("--batch", type=int, default=1, help="samples per step (gradients averaged)")
    ap.add_argument("--normalise", choices=("tile", "whole"), default="whole",
                    help="z-score each sample's whole head before cutting a tile, as korvane does (whole), "
                         "or each tile over its own box with a random rescale (tile, the first runs)")
    ap.add_argument("--reuse", type=int, default=3, help="steps served by one whole head (--normalise whole)")
    ap.add_argument("--bands", action=argparse.BooleanOptionalAction, default=True,
                    help="local intensity histograms as inputs of every level")
    ap.add_argument("--augment", choices=sorted(synth.AUGMENT), default="sharp",
                    help="strength of the degradations (synth.AUGMENT; strong: the first runs)")
    ap.add_argument("--shells", choices=("drawn", "head"), default="head",
                    help="heads of the synthetic images of a brain-only subject: drawn shells, or mostly the "
                         "tissues outside the brain of the other subject's head model (head)")
    ap.add_argument("--hinges", action=argparse.BooleanOptionalAction, default=True,
                    help="the voxel's own intensity through learned hinges in the head (net.TissueNet); "
                         "may be added to a run from some step on")
    ap.add_argument("--labels", choices=("crisp", "partial"), default="partial",
                    help="a sample's classes as its codes give them (crisp, the first runs) or following the "
                         "blurs of its image: partial volume, thick slices (partial)")
    ap.add_argument("--ranges", choices=sorted(synth.T1_RANGES), default="mixed",
                    help="T1-like intensity ranges of the tissues of synthetic images (synth.T1_RANGES; "
                         "narrow: the first runs)")
    ap.add_argument("--edge-weight", type=float, default=1.0,
                    help="weight of the extra cross-entropy term of the voxels at the background's edge "
                         "(loss_fn; 0: the first runs)")
    ap.add_argument("--real-share", type=float, default=0.35,
                    help="share of steps that learn from the fold's labelled real scans (REAL_FOLDS), "
                         "with partial labels (partial_loss; 0: the runs before them)")
    ap.add_argument("--unlabelled", choices=("any", "dark_csf"), default="dark_csf",
                    help="what the real scans' raters left 0 inside the mask teaches: any brain tissue (the first "
                         "phase of the real scans), or CSF where darker than the scan's CSF/grey midpoint")
    ap.add_argument("--real-scans", default="fold",
                    help="which labelled real scans the steps learn from: the fold's (REAL_FOLDS), all, or "
                         "all-but-NN (a leave-one-subject-out network; NN is validated on)")
    ap.add_argument("--head", type=int, default=HEAD,
                    help="channels of the 1 mm head; narrower than the checkpoint's, it is narrowed (narrow_head.py)")
    ap.add_argument("--val-every", type=int, default=250)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--lean-export", action=argparse.BooleanOptionalAction, default=True,
                    help="export the lean graph (net.Export18): the same network, faster in ONNX Runtime")
    ap.add_argument("--export-checkpoint", action="store_true",
                    help="export the network of the latest checkpoint and stop (to evaluate a run under way)")
    args = ap.parse_args()
    if args.resume and os.path.exists(checkpoint_path(args)):
        continue_recipe(args, {a.split("=")[0] for a in sys.argv[1:] if a.startswith("--")})
    torch.set_num_threads(args.threads)
    for d in (args.checkpoints, args.out, args.work):
        os.makedirs(d, exist_ok=True)
    logf = open(os.path.join(args.work, "train_%d.log" % args.fold), "a")

    def log(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        logf.write(line + "\n")
        logf.flush()

    log("command: " + " ".join(sys.argv))
    subjects = S.load(args.work)
    train_names, val_names = FOLDS[args.fold]
    gen = synth.Generator([subjects[n] for n in train_names], args.augment, args.shells, args.labels, args.ranges)
    val = validation_set([subjects[n] for n in val_names], args.fold, args.seed)
    try:
        real_train, real_val = real_scan_split(args.fold, args.real_scans)
    except ValueError as e:
        sys.exit(str(e))
    real = None
    if args.real_share > 0:
        scans = S.load_ibsr(args.work)
        real = real_samples.RealScanSamples([scans[n] for n in real_train], args.seed, args.fold, args.reuse,
                                            args.unlabelled)
        val += real_validation_set([scans[n] for n in real_val], args.fold, args.seed)
    torch.manual_seed(args.seed + args.fold)
    bands, hinges, head = args.bands, hinge_count(args), args.head
    if (args.resume or args.export_checkpoint) and os.path.exists(checkpoint_path(args)):
        phases_had = torch.load(checkpoint_path(args)).get("phases", [FIRST_RECIPE])
        bands, had_hinges = architecture(phases_had)
        if args.export_checkpoint:
            head = head_width(phases_had)
        elif head > head_width(phases_had):
            sys.exit("fold %d: the checkpoint's head has %d channels; it can be narrowed, not widened"
                     % (args.fold, head_width(phases_had)))
        if args.resume and bands != args.bands:
            sys.exit("fold %d: the checkpoint's network was trained %s --bands" % (args.fold, "with" if bands else "without"))
        if args.export_checkpoint:
            hinges = had_hinges
        elif had_hinges and not args.hinges:
            sys.exit("fold %d: the checkpoint's network has hinges" % args.fold)
    net = TissueNet(bands=bands, hinges=hinges, head=head)
    average = copy.deepcopy(net)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    step, history, seconds = 0, [], 0.0
    phases = [dict(from_step=0, **recipe(args))]
    if args.export_checkpoint:
        step, history, seconds, phases = load_checkpoint(args, net, average, opt)
        path = os.path.join(args.out, "korvane_fold%d.onnx" % args.fold)
        export(average, path, args.lean_export, real_scans_learned(args.fold, phases))
        log("fold %d: the checkpoint of step %d exported to %s" % (args.fold, step, path))
        return
    tiles = synth.SMALL_TILES if args.tiles == "small" else synth.TILES
    heads = synth.WholeImageSamples(gen, args.seed, args.fold, args.reuse)
    if args.resume and os.path.exists(checkpoint_path(args)):
        def fitting_samples():
            # Steps past any schedule: samples no step trains on.
            out = []
            for k in range(8):
                rng = np.random.default_rng([args.seed, args.fold, 10 ** 7 + k])
                if real is not None and k % 2:
                    out.append(real.sample(10 ** 7 + k, 0, rng, MULTIPLE, args.whole_share, tiles)[0])
                else:
                    out.append(heads.sample(10 ** 7 + k, 0, rng, MULTIPLE, args.synthetic_share, args.whole_share,
                                            tiles)[0])
            return out
        step, history, seconds, phases = load_checkpoint(args, net, average, opt, log, fitting_samples)
        log("fold %d resumed at step %d (%.1f h trained)" % (args.fold, step, seconds / 3600))
        last = {**FIRST_RECIPE, **phases[-1]}
        del last["from_step"]
        if last != recipe(args):
            # A run may change its recipe from a step on; every phase is
            # recorded, so the whole run can be replayed phase by phase.
            phases.append(dict(from_step=step, **recipe(args)))
            log("fold %d: from step %d on %s" % (args.fold, step, json.dumps(recipe(args))))
    log("fold %d: train on %s, validate on %s; %d parameters" % (
        args.fold, train_names + (["ibsr" + n for n in real_train] if real else []), [v[0] for v in val], sum(p.numel() for p in net.parameters())))
    stop = min(args.stop_at or args.steps, args.steps)
    # SIGTERM (the end of a session, say) ends the run after the current
    # step, with a checkpoint.
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    t_start = time.time()
    t_saved = time.time()
    losses = []
    while step < stop:
        for g in opt.param_groups:
            g["lr"] = lr_at(step, args)
        opt.zero_grad()
        loss = 0.0
        for k in range(args.batch):
            rng = np.random.default_rng([args.seed, args.fold, step] + ([k] if k else []))
            # Its own generator, so that runs without real scans draw exactly
            # the samples they drew before.
            if real is not None and np.random.default_rng([args.seed, args.fold, step, k, 7]).random() < args.real_share:
                x, y, desc = real.sample(step, k, rng, MULTIPLE, args.whole_share, tiles)
                part = partial_loss(net(x), y, args.edge_weight) / args.batch
                part.backward()
                loss += float(part)
                continue
            if args.normalise == "whole":
                x, y, desc = heads.sample(step, k, rng, MULTIPLE, args.synthetic_share, args.whole_share, tiles)
            else:
                x, y, desc = gen.sample(rng, MULTIPLE, args.synthetic_share, args.whole_share, tiles)
            part = loss_fn(net(x), y, args.edge_weight) / args.batch
            part.backward()
            loss += float(part)
        torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
        opt.step()
        update_average(average, net, step)
        step += 1
        losses.append(float(loss))
        if step % 10 == 0:
            log("fold %d step %d  loss %.4f  lr %.2e  %s  %s" % (
                args.fold, step, float(np.mean(losses[-10:])), lr_at(step - 1, args), tuple(x.shape[2:]), desc))
        if step % args.val_every == 0 or step == args.steps:
            d = validate(average, val)
            history.append({"step": step, "hours": round((seconds + time.time() - t_start) / 3600, 2),
                            "loss": round(float(np.mean(losses[-args.val_every:])), 4), **d})
            log("fold %d step %d validation %s" % (args.fold, step, json.dumps(d)))
        if step % args.checkpoint_every == 0 or time.time() - t_saved > 60 * args.checkpoint_minutes \
                or step == stop or stopping:
            save_checkpoint(args, net, average, opt, step, history, seconds + time.time() - t_start, phases)
            t_saved = time.time()
            log("fold %d checkpoint at step %d" % (args.fold, step))
        if stopping:
            log("fold %d stopped by SIGTERM at step %d" % (args.fold, step))
            return
    seconds += time.time() - t_start
    if step >= args.steps:
        path = os.path.join(args.out, "korvane_fold%d.onnx" % args.fold)
        export(average, path, args.lean_export, real_scans_learned(args.fold, phases))
        record = {"fold": args.fold, "steps": step, "hours": round(seconds / 3600, 2),
                  "train": train_names + (["ibsr" + n for n in real_train] if real else []),
                  "phases": phases,
                  "validation": val_names + (["ibsr" + n for n in real_val] if real else []), "seed": args.seed, "history": history,
                  "bytes": os.path.getsize(path), "file": os.path.basename(path)}
        with open(os.path.join(args.work, "train_record_%d.json" % args.fold), "w") as f:
            json.dump(record, f, indent=1)
        log("fold %d exported to %s" % (args.fold, path))


if __name__ == "__main__":
    main()
