"""A trained network's 1 mm head narrowed to fewer channels.

The head is the only part of the network that runs at the input's full
resolution, so its width sets much of a run's cost (bench/models). Its
hidden channel c is act(context_c + fine_c), each term a convolution of
its own, so a subset of the channels is exactly the narrower head's
hidden layer; only the output layer must be fitted again. The subset is
the one whose refitted output agrees best with the wide network's
decisions on a few training samples; training then goes on from there.
"""
import itertools

import numpy as np
import torch

from .net import TissueNet

VOXELS_PER_SAMPLE = 60000


@torch.no_grad()
def activations(net, samples, seed=0):
    """(hidden [n, head], scores [n, classes]) at voxels drawn from `samples`."""
    rng = np.random.default_rng(seed)
    hidden, scores = [], []
    for x in samples:
        hid = net.hidden(x)
        h = hid[0].reshape(net.out.in_channels, -1)
        s = net.out(hid)[0].reshape(net.out.out_channels, -1)
        pick = torch.from_numpy(rng.choice(h.shape[1], min(VOXELS_PER_SAMPLE, h.shape[1]), replace=False))
        hidden.append(h[:, pick].T)
        scores.append(s[:, pick].T)
    return torch.cat(hidden).double(), torch.cat(scores).double()


def refit(hidden, scores):
    """Least-squares output layer (weight [classes, k], bias) and the share
    of voxels whose decision it keeps."""
    a = torch.cat([hidden, torch.ones(hidden.shape[0], 1, dtype=hidden.dtype)], 1)
    w = torch.linalg.lstsq(a, scores).solution
    kept = float(((a @ w).argmax(1) == scores.argmax(1)).double().mean())
    return w[:-1].T, w[-1], kept


def narrowed_state(state, wide, width, samples):
    """`state` (weights of the network `wide`'s shape) for a network whose
    head has `width` channels; and the share of decisions it keeps."""
    wide.load_state_dict(state)
    wide.eval()
    hidden, scores = activations(wide, samples)
    best = None
    for subset in itertools.combinations(range(hidden.shape[1]), width):
        weight, bias, kept = refit(hidden[:, list(subset)], scores)
        if best is None or kept > best[0]:
            best = (kept, subset, weight, bias)
    kept, subset, weight, bias = best
    rows = torch.tensor(subset)
    out = {k: v.clone() for k, v in state.items()}
    for layer in ("fine", "coarse"):
        out[layer + ".weight"] = state[layer + ".weight"][rows].clone()
        out[layer + ".bias"] = state[layer + ".bias"][rows].clone()
    shape = state["out.weight"].shape
    out["out.weight"] = weight.float().reshape(shape[0], width, 1, 1, 1)
    out["out.bias"] = bias.float()
    return out, kept


def narrow_network(state, bands, hinges, width, samples):
    """The narrowed state, for TissueNet(bands=bands, hinges=hinges, head=width)."""
    wide = TissueNet(bands=bands, hinges=hinges, head=state["fine.weight"].shape[0])
    return narrowed_state(state, wide, width, samples)
