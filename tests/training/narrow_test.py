#!/usr/bin/python3
"""The 1 mm head narrowed to fewer channels: a wide head whose output
layer ignores half its channels narrows to exactly the same network (the
subset found, the output layer refitted), and a run resumed with a
narrower --head goes on from the narrowed averaged weights and records
the new width in its phases.

Environment: PYTHONPATH holds the repository's root.
"""
import os
import tempfile
import unittest

import torch

import fixtures
from resume_test import Run
from training import narrow_head
from training import sources as S
from training.net import TissueNet


def wide_network_using(channels):
    torch.manual_seed(11)
    net = TissueNet(bands=True, hinges=4, head=8)
    with torch.no_grad():
        for name, p in net.named_parameters():
            if name.endswith("bias"):
                p.normal_(0, 0.3)
        unused = [c for c in range(8) if c not in channels]
        net.out.weight[:, unused] = 0
    return net.eval()


class NarrowHead(unittest.TestCase):
    def test_a_head_with_unused_channels_narrows_to_the_same_network(self):
        used = (1, 2, 5, 6)
        wide = wide_network_using(used)
        samples = [torch.randn(1, 1, 32, 48, 32) for _ in range(2)]
        state, kept = narrow_head.narrow_network(wide.state_dict(), True, 4, 4, samples)
        self.assertEqual(kept, 1.0)
        narrow = TissueNet(bands=True, hinges=4, head=4)
        narrow.load_state_dict(state)
        narrow.eval()
        self.assertTrue(torch.equal(state["fine.weight"], wide.state_dict()["fine.weight"][list(used)]))
        x = torch.randn(1, 1, 32, 32, 32)
        with torch.no_grad():
            self.assertLess(float((narrow(x) - wide(x)).abs().max()), 1e-3)

    def test_a_resumed_run_narrows_its_head(self):
        with tempfile.TemporaryDirectory() as tmp:
            work = os.path.join(tmp, "work")
            os.makedirs(work)
            fixtures.write_subjects(work)
            S.IBSR_DIR = os.path.join(tmp, "ibsr")
            fixtures.write_ibsr(S.IBSR_DIR)
            S.load_ibsr(work)
            checkpoints = os.path.join(tmp, "ck")
            Run(work, checkpoints, ["--stop-at", "2"])
            narrowed = Run(work, checkpoints, ["--resume", "--head", "4"])
        end = narrowed.saved[max(narrowed.saved)]
        self.assertEqual(end["net"]["fine.weight"].shape[0], 4)
        self.assertEqual(end["average"]["out.weight"].shape[1], 4)
        self.assertEqual([p.get("head") for p in end["phases"]], [8, 4])
        self.assertEqual(end["phases"][1]["from_step"], 2)


if __name__ == "__main__":
    unittest.main()
