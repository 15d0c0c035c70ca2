#!/usr/bin/python3
"""A resumed run continues where its checkpoint was written: three steps,
stopped with a checkpoint, then resumed for two more, against five steps
straight, on the small synthetic subjects and scans of fixtures.py (with
real-scan steps, whole heads that serve two steps each, so that the
resumed run re-renders a head the stopped one had rendered, and tiles
cut from them).

A step's sample is a function of (seed, fold, step) alone, so both runs
must see the same samples, and the stopped run's checkpoint must hold the
weights, average and optimiser state of the straight run at step three.
The checkpoint keeps Adam's moments in bfloat16, so the resumed weights
may differ from the straight ones by that rounding only: far less than
what the two steps moved them.

Environment: PYTHONPATH holds the repository's root.
"""
import contextlib
import copy
import hashlib
import io
import os
import sys
import tempfile
import unittest

import torch

import fixtures
from training import sources as S
from training import evaluate, synth, train

STEPS, STOP = 5, 3
# Tiles smaller than the fixtures' heads, so that a step's tile is a cut of
# its own (placed by the step's generator), not the whole head.
TINY_TILES = ((32, 32, 32), (32, 48, 32), (48, 32, 48))
RECIPE = ["--fold", "0", "--steps", str(STEPS), "--warmup", "1", "--lr", "2e-3", "--reuse", "2",
          "--real-share", "0.5", "--whole-share", "0.5", "--val-every", "1000", "--threads", "1"]


def digest(*tensors):
    h = hashlib.sha256()
    for t in tensors:
        h.update(t.detach().contiguous().numpy().tobytes())
    return h.hexdigest()


class Run:
    """train.main in this process with `extra` arguments; records the
    sample of every step and a copy of every checkpoint it writes."""

    def __init__(self, work, checkpoints, extra):
        self.samples, self.saved = [], {}
        argv = ["train.py", *RECIPE, "--work", work, "--out", os.path.join(checkpoints, "models"),
                "--checkpoints", checkpoints, "--checkpoint-every", "1", *extra]
        originals = train.loss_fn, train.partial_loss, train.save_checkpoint

        def recording(loss, kind):
            def wrapped(logits, y, edge_weight=0.0):
                self.samples.append((kind, digest(y)))
                return loss(logits, y, edge_weight)
            return wrapped

        def saving(args, net, average, opt, step, *rest):
            originals[2](args, net, average, opt, step, *rest)
            self.saved[step] = torch.load(train.checkpoint_path(args))

        train.loss_fn, train.partial_loss = recording(originals[0], "synthetic"), recording(originals[1], "real")
        train.save_checkpoint = saving
        saved_argv, saved_tiles = sys.argv, synth.SMALL_TILES
        try:
            sys.argv, synth.SMALL_TILES = argv, TINY_TILES
            with contextlib.redirect_stdout(io.StringIO()):
                train.main()
        finally:
            sys.argv, synth.SMALL_TILES = saved_argv, saved_tiles
            train.loss_fn, train.partial_loss, train.save_checkpoint = originals


def distance(a, b):
    return float(torch.sqrt(sum(((a[k].float() - b[k].float()) ** 2).sum() for k in a)))


class ResumeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        work = os.path.join(cls.tmp.name, "work")
        os.makedirs(work)
        fixtures.write_subjects(work)
        S.IBSR_DIR = os.path.join(cls.tmp.name, "ibsr")
        fixtures.write_ibsr(S.IBSR_DIR)
        S.load_ibsr(work)  # cached in work, where train.main finds them
        straight_dir, resumed_dir = (os.path.join(cls.tmp.name, d) for d in ("straight", "resumed"))
        cls.straight = Run(work, straight_dir, [])
        cls.stopped = Run(work, resumed_dir, ["--stop-at", str(STOP)])
        cls.resumed = Run(work, resumed_dir, ["--resume"])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_resumed_run_sees_the_straight_runs_samples(self):
        self.assertEqual(len(self.straight.samples), STEPS)
        self.assertGreater(len(set(self.straight.samples)), 2, "the steps drew the same sample")
        self.assertEqual({kind for kind, _ in self.straight.samples}, {"synthetic", "real"})
        self.assertEqual(self.stopped.samples + self.resumed.samples, self.straight.samples)

    def test_the_checkpoint_holds_the_straight_runs_state(self):
        ours, theirs = self.stopped.saved[STOP], self.straight.saved[STOP]
        for part in ("net", "average"):
            with self.subTest(part=part):
                self.assertEqual(ours[part].keys(), theirs[part].keys())
                for k in ours[part]:
                    self.assertTrue(torch.equal(ours[part][k], theirs[part][k]), k)
        for i, state in theirs["opt"]["state"].items():
            for k, v in state.items():
                self.assertTrue(torch.equal(ours["opt"]["state"][i][k], v), (i, k))
        self.assertEqual(ours["step"], STOP)

    def test_resumed_weights_are_the_straight_runs(self):
        end, mid, resumed = self.straight.saved[STEPS], self.straight.saved[STOP], self.resumed.saved[STEPS]
        self.assertEqual(resumed["step"], STEPS)
        self.assertEqual(resumed["phases"], end["phases"])
        self.assertEqual(len(resumed["phases"]), 1, "a plain --resume started a new phase")
        for part in ("net", "average"):
            with self.subTest(part=part):
                moved = distance(end[part], mid[part])
                self.assertGreater(moved, 0.0)
                self.assertLess(distance(resumed[part], end[part]), 0.01 * moved)

    def test_the_resumed_run_ends_the_schedule_with_an_export(self):
        path = os.path.join(self.tmp.name, "resumed", "models", "korvane_fold0.onnx")
        self.assertTrue(os.path.exists(path))
        # The export says which real scans it learned, and an evaluation
        # scores it on the others only.
        self.assertEqual(evaluate.real_held_out(path), S.IBSR_FOLDS[0][1])


class RealScanChoice(unittest.TestCase):
    def test_splits(self):
        every = tuple(sorted(S.IBSR_LABELLED))
        self.assertEqual(train.real_scan_split(1, "fold"), S.IBSR_FOLDS[1])
        self.assertEqual(train.real_scan_split(0, "all"), (every, ()))
        learned, left = train.real_scan_split(0, "all-but-06")
        self.assertEqual((set(learned), left), (set(every) - {"06"}, ("06",)))
        for bad in ("all-but-05", "all-but-", "some"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                train.real_scan_split(0, bad)

    def test_a_run_learned_the_scans_of_every_phase_with_real_steps(self):
        phases = [{"from_step": 0}, {"from_step": 9400, "real_share": 0.35},
                  {"from_step": 22500, "real_share": 0.5, "real_scans": "all-but-04"}]
        self.assertEqual(train.real_scans_learned(0, phases), ("03", "06", "07", "09", "17"))
        self.assertEqual(train.real_scans_learned(1, phases[:1]), ())


if __name__ == "__main__":
    unittest.main()
