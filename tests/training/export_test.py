#!/usr/bin/python3
"""The lean export (net.Export18 with lean) of a tissue network with random
weights: korvane-seg's probabilities on it equal PyTorch's on the plain
network (its own transposed convolutions and trilinear interpolation), on a
grid whose three extents differ, so that an axis mixed up in the
interleaving or the separable interpolation shows; its output layer is the
plain export's, which is where korvane reads the constant channels from;
the transposed convolutions' weights come back from the file exactly; and
bench/threads/network_flops.py, which counts the FLOPs of the shipped files
from the graph's inferred shapes, counts as many in both forms.

Environment: KORVANE_SEG (the program).
"""
import os
import sys
import tempfile
import unittest

import onnx
import torch
from onnx import numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
# The FLOP counter is a bench script, not part of the training package.
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "threads"))
import network_flops  # noqa: E402
from training import check_export, train  # noqa: E402
from training.net import Export18, TissueNet  # noqa: E402

SEG = os.environ.get("KORVANE_SEG", "")


def random_network():
    torch.manual_seed(3)
    net = TissueNet(bands=True, hinges=4)
    with torch.no_grad():
        # Biases of the size of the weights' contributions, so that a bias
        # repeated for the wrong place of a cell changes the scores.
        for name, p in net.named_parameters():
            if name.endswith("bias"):
                p.normal_(0, 0.3)
    return net.eval()


def initializers(path):
    return {t.name: numpy_helper.to_array(t) for t in onnx.load(path).graph.initializer}


def output_layer(path):
    """Weight and bias of the node that writes the graph's output."""
    m = onnx.load(path)
    (node,) = [n for n in m.graph.node if n.output[0] == m.graph.output[0].name]
    weights = initializers(path)
    return node.op_type, [weights[name] for name in node.input[1:]]


@unittest.skipUnless(SEG, "needs korvane-seg")
class LeanExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.net = random_network()
        cls.lean = os.path.join(cls.tmp.name, "lean.onnx")
        cls.plain = os.path.join(cls.tmp.name, "plain.onnx")
        train.export(cls.net, cls.lean)
        train.export(cls.net, cls.plain, lean=False)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_probabilities_are_pytorchs(self):
        ops = {n.op_type for n in onnx.load(self.lean).graph.node}
        self.assertNotIn("ConvTranspose", ops)
        worst = check_export.compare(self.lean, SEG, self.tmp.name, shape=(80, 64, 48))
        self.assertLess(worst, 1e-4)

    def test_output_layer_and_weights_are_the_plain_ones(self):
        op, lean = output_layer(self.lean)
        self.assertEqual(op, "Conv")
        _, plain = output_layer(self.plain)
        self.assertEqual(len(lean), 2)
        for a, b in zip(lean, plain):
            self.assertTrue((a == b).all())
        back = Export18.plain_weights({k: torch.from_numpy(v.copy()) for k, v in initializers(self.lean).items()})
        for k, up in enumerate(self.net.up):
            self.assertTrue(torch.equal(back["net.up.%d.weight" % k], up.weight.detach()), k)
            self.assertTrue(torch.equal(back["net.up.%d.bias" % k], up.bias.detach()), k)

    def test_flop_count_is_the_plain_ones(self):
        tile = [160, 192, 144]
        self.assertEqual(network_flops.conv_flops(onnx.load(self.lean), tile),
                         network_flops.conv_flops(onnx.load(self.plain), tile))


if __name__ == "__main__":
    unittest.main()
