"""Whole-volume evaluation of the networks through korvane-seg (default
options: what a user gets).

    /usr/bin/python3 -m training.evaluate --models models/ --seg build/bin/korvane-seg

Every case is scored against labels that are not a teacher of our own:
  ICBM 2009a (t1.nii.gz, stripped) against the argmax of the template's own
      grey/white/CSF maps: fold 0 never saw ICBM;
  Colin27 against the BrainWeb labels: fold 1 never saw Colin27's image or
      brain (its synthetic heads may borrow the geometry of the tissues
      outside Colin27's brain, so its bone and soft tissue there are fit). Its brain
      stripped tight (BrainWeb brain), loose (2 and 4 mm of rim), eroded, with
      remnants of dura and marrow, and masked with NaN instead of zeros; for
      these the millilitres of bone and soft tissue inside the mask are
      reported (there should be none). Also ch2bet.nii.gz (a real BET mask)
      and the whole head ch2.nii.gz;
  thick slices and contrast: ICBM with 5 mm slices and a bias field, Colin27
      stripped with 3 mm slices, and an inverted (T2-like) Colin27 drawn from
      the BrainWeb labels; both brains as an older 1.5 T scan would show them
      (1.5 mm coronal slices, a smooth bias field, Rician noise);
  a 2 mm brain: ICBM resampled to the MNI 2 mm grid (91x109x91), against the
      maps resampled the same way;
  real 1.5 T scans (IBSR, skull-stripped by hand) against their raters'
      labels, each fold alone on the three it never learned from. Their
      raters leave sulcal CSF inside grey matter, so beside Dice as labelled
      they are scored with the CSF found inside the raters' grey matter
      counted as grey matter, and by the millilitres of the raters' grey
      matter called CSF (all of it, and the part brighter than the midpoint
      between the scan's CSF and grey matter, which is no CSF).
Inside a stripped mask the reference calls everything that is not brain
tissue CSF. Results are cached per model content and case in
WORK/evaluation_cache.json; --json writes them, --card the models' record.
"""
import argparse
import hashlib
import json
import os
import subprocess
import tempfile

import nibabel as nib
import numpy as np
import onnx
from scipy import ndimage

from . import metrics as M
from . import sources as S

HERE = os.path.dirname(os.path.abspath(__file__))

GM, WM, CSF, BONE, SOFT = M.GM, M.WM, M.CSF, 13, 14
# Model channel of each class of sources.CLASS_NAMES (net.CHANNELS).
CLASS_CHANNELS = np.array([0, GM, WM, CSF, BONE, SOFT])
CODE_TO_CHANNEL = CLASS_CHANNELS.astype(np.uint8)[S.CODE_TO_CLASS]
DEEP_GREY_MM = 22.0
REAL_HELD_OUT = {fold: held_out for fold, (_, held_out) in S.IBSR_FOLDS.items()}
LEAVE_ONE_OUT = "leave one subject out: "


def real_held_out(path, fold=None):
    """The labelled real scans a network never learned: those its metadata
    (real_scans_learned) leaves out; for files exported before it was
    written, fold's (None without a fold)."""
    meta = {e.key: e.value for e in onnx.load(path, load_external_data=False).metadata_props}
    if "real_scans_learned" in meta:
        learned = set(meta["real_scans_learned"].split())
        return tuple(n for n in S.IBSR_LABELLED if n not in learned)
    return REAL_HELD_OUT[fold] if fold is not None else None


def held_out(prefix, scans):
    """Chooses the cases whose name starts with `prefix` and the real scans `scans`."""
    return lambda name: (prefix is not None and name.startswith(prefix)) or any(
        name.startswith("ibsr " + n) for n in scans)


def dices(pred, ref, extra=()):
    """Dice of the brain tissues and of the model channels `extra` ((channel,
    name) pairs); the mean is the brain tissues'."""
    return M.dices(pred, ref, M.BRAIN_TISSUES + tuple(extra), M.BRAIN_TISSUES)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        h.update(f.read())
    return h.hexdigest()[:16]


def segment(seg, models, image, out, options=()):
    env = {k: v for k, v in os.environ.items() if k != "KORVANE_WEIGHTS_BASE_URL"}
    subprocess.run([seg, "--models", ",".join(models), "--quiet", *options, image, "-o", out], check=True, env=env)
    return np.asarray(nib.load(out).dataobj)


def thick_slices(v, axis, mm, rng):
    """Slices of `mm` along `axis` of a 1 mm image, back on the 1 mm grid."""
    sig = [0.0, 0.0, 0.0]
    sig[axis] = mm / 2.355
    b = ndimage.gaussian_filter(v, sig)
    idx = np.arange(0, v.shape[axis], mm)
    coarse = np.take(b, np.round(idx).astype(int).clip(0, v.shape[axis] - 1), axis=axis)
    zoom = [1.0, 1.0, 1.0]
    zoom[axis] = v.shape[axis] / coarse.shape[axis]
    return ndimage.zoom(coarse, zoom, order=1)[:v.shape[0], :v.shape[1], :v.shape[2]]


class Cases:
    """The evaluation images (files in tmp) with their references, in
    nibabel's (x, y, z) order of each file."""

    def __init__(self, tmp):
        self.tmp = tmp
        rng = np.random.default_rng(11)
        icbm_dir = os.path.join(S.SHARED, "icbm152_2009a_sym")
        t1 = nib.load(os.path.join(icbm_dir, "t1.nii.gz"))
        v = np.asarray(t1.dataobj, np.float32)
        gm = np.asarray(nib.load(os.path.join(icbm_dir, "gm.nii.gz")).dataobj, np.float32) / 255
        wm = np.asarray(nib.load(os.path.join(icbm_dir, "wm.nii.gz")).dataobj, np.float32) / 255
        csf = np.clip(1 - gm - wm, 0, 1)
        maps_ref = np.array([GM, WM, CSF], np.uint8)[np.argmax(np.stack([gm, wm, csf]), 0)]
        maps_ref[v == 0] = 0
        self.cases = {}
        self.add("icbm", v, t1.affine, maps_ref, "ICBM maps")
        inside = v > 0
        zz = np.linspace(-1, 1, v.shape[2])[None, None, :]
        xx = np.linspace(-1, 1, v.shape[0])[:, None, None]
        deg = thick_slices(v * np.exp(0.2 * zz - 0.15 * xx), 2, 5.0, rng)
        deg = np.abs(deg + rng.normal(0, 0.03 * v[inside].max(), v.shape)).astype(np.float32)
        deg[~inside] = 0
        self.add("icbm 5 mm slices, bias", deg, t1.affine, maps_ref, "ICBM maps")
        # The MNI 2 mm grid: 91x109x91 voxels, corner at (-90, -126, -72).
        aff2 = np.array([[2.0, 0, 0, -90], [0, 2, 0, -126], [0, 0, 2, -72], [0, 0, 0, 1]])
        self.add("icbm 2 mm (91x109x91)", *self.to_grid(v, t1.affine, aff2, (91, 109, 91), gm, wm, csf), "ICBM maps")

        ch2 = nib.load(os.path.join(S.MRICRON, "ch2.nii.gz"))
        head = np.asarray(ch2.dataobj, np.float32)
        codes = np.zeros(head.shape, np.uint8)
        lab = np.asarray(nib.load(os.path.join(S.SHARED, "brainweb_colin27", "labels.nii.gz")).dataobj, np.uint8)
        codes[:lab.shape[0], :lab.shape[1], :lab.shape[2]] = lab
        ref = CODE_TO_CHANNEL[codes]
        self.add("ch2 whole head", head, ch2.affine, ref, "BrainWeb")
        brain = S.tight_brain(codes)
        self.brain = brain
        headmask = codes > 0
        bet = nib.load(os.path.join(S.MRICRON, "ch2bet.nii.gz"))
        betv = np.asarray(bet.dataobj, np.float32)
        self.add("ch2bet (BET mask)", betv, bet.affine, self.stripped_ref(ref, betv != 0), "BrainWeb", betv != 0)
        ball = ndimage.generate_binary_structure(3, 1)
        # Patches of the tissue around the brain (dura, marrow) left by a
        # mask: smooth noise, standardised, above one standard deviation.
        blobs = ndimage.gaussian_filter(rng.normal(0, 1, head.shape), 4)
        blobs /= blobs.std()
        masks = {
            "tight": brain,
            "loose 2 mm": ndimage.binary_dilation(brain, ball, 2) & headmask,
            "loose 4 mm": ndimage.binary_dilation(brain, ball, 4) & headmask,
            "eroded 2 mm": ndimage.binary_erosion(brain, ball, 2),
            "remnants": (ndimage.binary_dilation(brain, ball, 2) | (
                ndimage.binary_dilation(brain, ball, 6) & (blobs > 1.0))) & headmask,
        }
        for name, m in masks.items():
            img = np.where(m, head, 0).astype(np.float32)
            self.add("colin27 stripped " + name, img, ch2.affine, self.stripped_ref(ref, m), "BrainWeb", m)
        nan = np.where(brain, head, np.nan).astype(np.float32)
        self.add("colin27 stripped tight, NaN outside", nan, ch2.affine, self.stripped_ref(ref, brain), "BrainWeb",
                 brain)
        thick = np.where(brain, thick_slices(head, 1, 3.0, rng), 0).astype(np.float32)
        self.add("colin27 stripped, 3 mm slices", thick, ch2.affine, self.stripped_ref(ref, brain), "BrainWeb", brain)
        t2 = np.array([0, 0.9, 0.55, 0.35, 0.3, 0.3, 0.45, 0.05, 0.55, 0.4], np.float32)[codes]
        t2 = ndimage.gaussian_filter(t2, 0.6) + rng.normal(0, 0.02, head.shape)
        t2 = np.where(brain, np.abs(t2), 0).astype(np.float32)
        self.add("colin27 stripped, inverted contrast (synthetic T2-like)", t2, ch2.affine,
                 self.stripped_ref(ref, brain), "BrainWeb", brain)
        # An older clinical scan: 1.5 mm coronal slices, a bias field of
        # about 1.5 across the brain and noise, stripped.
        rng15 = np.random.default_rng(15)
        self.add("icbm 1.5 T-like", self.clinical(v, inside, rng15), t1.affine, maps_ref, "ICBM maps")
        self.add("colin27 stripped, 1.5 T-like", self.clinical(head, brain, rng15), ch2.affine,
                 self.stripped_ref(ref, brain), "BrainWeb", brain)
        for n in S.IBSR_LABELLED:
            self.add_ibsr(n)

    def add_ibsr(self, number):
        """The scan's own file, as a user would pass it, against its raters'
        labels in the scan's grid (1 CSF, 2 grey, 3 white matter)."""
        path = os.path.join(S.IBSR_DIR, "IBSR_%s.nii.gz" % number)
        img = np.asarray(nib.load(path).dataobj).squeeze()
        raw = np.asarray(nib.load(os.path.join(S.IBSR_DIR, "IBSR_%s_seg.nii.gz" % number)).dataobj).squeeze()
        mask = img > 0
        ref = np.where(mask, S.RATER_TO_CLASS[raw], 0).astype(np.uint8)
        bright = img > S.csf_gm_midpoint(img.astype(np.float32), np.where(mask, raw, 0))
        zooms = nib.load(path).header.get_zooms()[:3]
        voxel_ml = float(np.prod(zooms)) / 1000
        # Grey matter this deep inside the mask is the deep nuclei (the
        # cortex lies within about 15 mm of a stripped brain's surface).
        deep = ndimage.distance_transform_edt(mask, sampling=zooms) > DEEP_GREY_MM
        self.cases[ibsr_case_name(number)] = (path, ref, "IBSR raters", mask, (bright, voxel_ml, deep))

    @staticmethod
    def clinical(v, mask, rng):
        field = ndimage.zoom(rng.normal(0, 1, (4, 4, 4)), np.array(v.shape) / 4, order=3)[
            :v.shape[0], :v.shape[1], :v.shape[2]]
        field = np.exp(0.12 * field / field[mask].std())
        img = thick_slices(v * field, 1, 1.5, rng)
        sd = 0.04 * np.percentile(img[mask], 99)
        img = np.hypot(img + rng.normal(0, sd, v.shape), rng.normal(0, sd, v.shape))
        return np.where(mask, img, 0).astype(np.float32)

    @staticmethod
    def stripped_ref(ref, mask):
        return S.strip_to_mask(ref.astype(np.uint8), mask)

    @staticmethod
    def to_grid(v, aff, aff2, shape, gm, wm, csf):
        """Image and map reference resampled (trilinear) onto another grid."""
        m = np.linalg.inv(aff) @ aff2
        def res(a):
            return ndimage.affine_transform(a, m[:3, :3], m[:3, 3], output_shape=shape, order=1)
        img = res(v).astype(np.float32)
        ref = np.array([GM, WM, CSF], np.uint8)[np.argmax(np.stack([res(gm), res(wm), res(csf)]), 0)]
        ref[img <= 0.5] = 0
        img[img <= 0.5] = 0
        return img, aff2, ref

    def add(self, name, img, aff, ref, reference, mask=None):
        path = os.path.join(self.tmp, "case%02d.nii.gz" % len(self.cases))
        nib.save(nib.Nifti1Image(img, aff), path)
        self.cases[name] = (path, ref, reference, mask, None)


def ibsr_case_name(number):
    return "ibsr %s (%s)" % (number, S.IBSR_GROUP[number])


def rater_score(pred, ref, mask, bright, voxel_ml, deep):
    """Dice as labelled; grey matter with the CSF inside the raters' grey
    matter counted as grey; volumes in ml."""
    pred = pred.reshape(ref.shape)
    r = dices(pred, ref)
    r["grey matter, sulcal CSF as grey"] = M.grey_dice_csf_as_grey(pred, ref)
    r["grey matter, partial labels"] = round(M.partial_grey_dice(pred, ref, bright), 4)
    r["CSF, partial labels"] = round(M.partial_csf_dice(pred[mask], ref[mask], bright[mask]), 4)
    ml = lambda m: round(float(m.sum()) * voxel_ml, 1)  # noqa: E731
    r["grey matter ml (raters)"] = ml(ref == GM)
    r["grey matter ml"] = ml(pred == GM)
    r["raters' grey matter called CSF (ml)"] = ml((ref == GM) & (pred == CSF))
    r["of it brighter than the CSF/grey midpoint (ml)"] = ml((ref == GM) & (pred == CSF) & bright)
    r["raters' grey matter called white (ml)"] = ml((ref == GM) & (pred == WM))
    r["bone or soft tissue inside the mask (ml)"] = ml(mask & np.isin(pred, (BONE, SOFT)))
    deep_grey = deep & (ref == GM)
    r["deep grey matter called white (%)"] = round(100.0 * float((pred[deep_grey] == WM).mean()), 1)
    return r


def score(pred, ref, mask, extra=None):
    if extra is not None:
        return rater_score(pred, ref, mask, *extra)
    r = dices(pred, ref, ((BONE, "bone"), (SOFT, "soft tissue")) if mask is None else ())
    if mask is not None:
        r["bone or soft tissue inside the mask (ml)"] = round(float(np.isin(pred[mask], (BONE, SOFT)).sum()) / 1000, 1)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--models", default=os.path.join(HERE, "..", "models"))
    ap.add_argument("--seg", required=True)
    ap.add_argument("--work", default=os.path.join(HERE, "..", "build", "training"))
    ap.add_argument("--json", default="")
    ap.add_argument("--card", default="", help="write the models' record (training + evaluation) here")
    ap.add_argument("--command", default="scripts/train_models.sh", help="training command for the record")
    ap.add_argument("--leave-one-out", default="",
                    help="a folder of networks each scored alone on the labelled real scans it never learned "
                         "(their metadata real_scans_learned): a leave-one-subject-out validation")
    ap.add_argument("--only", default="", help="evaluate only the cases whose name contains this")
    ap.add_argument("--without", default="", help="the models without refinement, offsets or both "
                                                   "(comma-separated; training/variants.py)")
    args = ap.parse_args()
    files = sorted(f for f in os.listdir(args.models) if f.endswith(".onnx"))
    paths = [os.path.join(args.models, f) for f in files]
    if args.without:
        from . import variants
        parts = set(args.without.split(","))
        variant_dir = os.path.join(args.work, "variants")
        os.makedirs(variant_dir, exist_ok=True)
        paths = [variants.without(p, parts, variant_dir) for p in paths]
        files = [os.path.basename(p) for p in paths]
    # Each fold alone on the subjects and real scans it never saw, the
    # ensemble on all; with --leave-one-out, each of those networks alone on
    # the real scans it never learned.
    runs = [("ensemble", paths, lambda name: True)]
    if len(paths) == 2:
        runs = [(files[0] + " (never saw ICBM)", paths[:1], held_out("icbm", real_held_out(paths[0], 0))),
                (files[1] + " (never saw Colin27's image or brain)", paths[1:],
                 held_out("c", real_held_out(paths[1], 1)))] + runs
    if args.leave_one_out:
        for f in sorted(f for f in os.listdir(args.leave_one_out) if f.endswith(".onnx")):
            path = os.path.join(args.leave_one_out, f)
            never = real_held_out(path)
            if never is None:
                raise SystemExit("%s does not say which real scans it learned from (metadata real_scans_learned)" % path)
            runs.append((LEAVE_ONE_OUT + f, [path], held_out(None, never)))
    os.makedirs(args.work, exist_ok=True)
    cache_path = os.path.join(args.work, "evaluation_cache.json")
    cache = json.load(open(cache_path)) if os.path.exists(cache_path) else {}
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        cases = Cases(tmp)
        for run, models, chosen in runs:
            key_models = "+".join(digest(m) for m in models)
            for name, (path, ref, reference, mask, extra) in cases.cases.items():
                if not chosen(name) or args.only not in name:
                    continue
                key = key_models + ":" + name
                if key not in cache:
                    pred = segment(args.seg, models, path, os.path.join(tmp, "labels.nii.gz"))
                    cache[key] = {"reference": reference, **score(pred, ref, mask, extra)}
                    with open(cache_path, "w") as f:
                        json.dump(cache, f, indent=1)
                results.setdefault(run, {})[name] = cache[key]
                print("%-36s %-58s %s" % (run, name, json.dumps(cache[key])), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if args.card:
        write_card(args, files, results)
    return results


def real_by_group(results, leave_one_out=False):
    """Means per protocol group (and over all) of the real scans' figures,
    each scan taken from the run of the fold that never learned from it, or
    with `leave_one_out` from the leave-one-subject-out networks."""
    rows = {}
    for run, cases in results.items():
        if run == "ensemble" or run.startswith(LEAVE_ONE_OUT) != leave_one_out:
            continue
        for name, r in cases.items():
            if name.startswith("ibsr "):
                rows[name] = r
    groups = {}
    for name, r in sorted(rows.items()):
        group = name[name.index("(") + 1:name.index(")")]
        for g in (group, "all"):
            groups.setdefault(g, []).append(r)
    keys = ("grey matter", "white matter", "grey matter, sulcal CSF as grey", "grey matter, partial labels",
            "CSF, partial labels",
            "raters' grey matter called CSF (ml)", "of it brighter than the CSF/grey midpoint (ml)",
            "deep grey matter called white (%)", "bone or soft tissue inside the mask (ml)")
    return {g: {"scans": len(rs), **{k: round(float(np.mean([r[k] for r in rs])), 4) for k in keys if all(k in r for r in rs)}}
            for g, rs in groups.items()}


def write_card(args, files, results):
    folds = {}
    for k in (0, 1):
        p = os.path.join(args.work, "train_record_%d.json" % k)
        if os.path.exists(p):
            with open(p) as f:
                folds[str(k)] = json.load(f)
    with open(os.path.join(HERE, "..", "models", "README.md")) as f:
        readme = f.read()
    offsets, refinement = {}, {}
    for f in files:
        meta = {e.key: e.value for e in onnx.load(os.path.join(args.models, f)).metadata_props}
        if "score_offsets" in meta:
            offsets[f] = meta["score_offsets"]
        if "intensity_refinement" in meta:
            refinement[f] = meta["intensity_refinement"]
    card = {
        "models": files,
        "score offsets": offsets,
        "intensity refinement": refinement,
        "training command": args.command,
        "classes": {"0": "background", "1": "grey matter", "2": "white matter", "3": "CSF",
                    "13": "bone", "14": "soft tissue (scalp, muscle, fat, eyes)",
                    "other channels": "never win (constant score -10000)"},
        "input": "[1, 1, z, y, x] float: the crop box of non-zero voxels z-scored, resampled to 1 mm "
                 "(metadata spacing_mm)",
        "output": "[1, 18, z, y, x] raw class scores",
        "data": {
            "colin27": "Debian mricron-data ch2.nii.gz (whole head) with the BrainWeb anatomical model of the "
                       "Colin27 head (manually corrected labels, ../shared/data/train/brainweb_colin27)",
            "icbm152_2009a_sym": "t1.nii.gz with the argmax of its grey/white maps (CSF the rest of the brain); "
                                 "synthetic samples get a head around it: mostly the tissues outside the brain of "
                                 "the BrainWeb Colin27 model (same MNI space), otherwise drawn shells",
            "ibsr18_train": "six real 1.5 T scans of the IBSR with manual labels (../shared/data/train/ibsr18_train), "
                            "three per fold (sources.IBSR_FOLDS) until step 22500, all six in both folds since "
                            "(each file's metadata real_scans_learned; the leave-one-subject-out networks of "
                            "scripts/train_leave_one_out.sh score them), as partial labels: the raters' grey matter is "
                            "grey matter or CSF where it is darker than the scan's CSF/grey midpoint, their 0 inside "
                            "the mask any brain tissue; the three unlabelled scans are not used",
            "samples": "training/synth.py: deformed, stripped or whole heads, real images degraded or synthetic "
                       "images drawn from the labels; training/real_samples.py: the real scans deformed, their "
                       "masks kept or eroded, bias field, gamma and noise",
        },
        "folds": folds,
        "evaluation through korvane-seg (Dice)": results,
        **{title: groups for title, groups in (
            ("real 1.5 T scans by group, each scored by the fold that never learned from it", real_by_group(results)),
            ("real 1.5 T scans by group, leave one subject out: each scored by the network that never learned "
             "from it", real_by_group(results, True))) if groups},
        "licence notices": readme[readme.index("## Licence"):].strip() if "## Licence" in readme else "",
    }
    with open(args.card, "w") as f:
        json.dump(card, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
