"""Agreement of labels with a reference, for validation during training
(class indices, torch tensors) and for evaluation through korvane-seg
(model channels, numpy arrays): grey matter, white matter and CSF are 1, 2
and 3 in both, and every function here takes either kind of array.

The real scans' raters leave sulcal CSF inside their grey matter, so
beside Dice as labelled there are scores that do not count a network's
CSF there against it.
"""
import numpy as np

GM, WM, CSF = 1, 2, 3
BRAIN_TISSUES = ((GM, "grey matter"), (WM, "white matter"), (CSF, "CSF"))


def dice(a, b):
    """Dice of two masks, to 4 digits; None where both are empty."""
    s = int(a.sum() + b.sum())
    return round(2.0 * int((a & b).sum()) / s, 4) if s else None


def dices(pred, ref, tissues=BRAIN_TISSUES, mean_of=None):
    """Dice of each (label, name) of `tissues`, by name, and their "mean"
    over the tissues of `mean_of` (all of `tissues` unless given) that
    either side holds."""
    out = {name: dice(pred == c, ref == c) for c, name in tissues}
    averaged = [out[name] for _, name in (tissues if mean_of is None else mean_of) if out[name] is not None]
    out["mean"] = round(float(np.mean(averaged)), 4)
    return out


def grey_dice_csf_as_grey(pred, ref, where=None):
    """Grey matter's Dice with the CSF a network finds inside the raters'
    grey matter (only where `where` holds, if given) counted as grey
    matter."""
    forgiven = (pred == CSF) & (ref == GM)
    if where is not None:
        forgiven = forgiven & where
    return dice((pred == GM) | forgiven, ref == GM)


def partial_grey_dice(pred, ref, bright):
    """Grey matter's Dice under the partial labels of the real scans: CSF
    counts as grey matter where the raters' grey matter is darker than the
    scan's CSF/grey midpoint (it may be sulcal CSF), not where it is
    brighter."""
    return grey_dice_csf_as_grey(pred, ref, ~bright)


def partial_csf_dice(pred, ref, bright):
    """CSF's Dice under the partial labels, inside the mask: the ventricles
    and what the raters left 0 that is darker than the CSF/grey midpoint
    (sulcal CSF) are CSF; the raters' grey matter darker than the midpoint
    may be either and counts for neither side."""
    either = (ref == GM) & ~bright
    csf = (ref == CSF) | ((ref == 0) & ~bright)
    called = (pred == CSF) & ~either
    total = int(called.sum() + csf.sum())
    return 2.0 * int((called & csf).sum()) / total if total else 1.0
