#!/usr/bin/python3
"""Writes a 3-D U-Net of realistic size with random weights, for benchmarks.

Usage: /usr/bin/python3 scripts/make_unet_model.py OUT.onnx [--classes 18] [--seed 1]

Input "image" [1, 1, pz, py, px] with symbolic extents (each a multiple of
4), output "scores" [1, classes, pz, py, px]. Three resolution levels with
16, 32 and 64 channels; every block is two 3x3x3 convolutions, each followed
by instance normalisation and LeakyReLU; max pooling down, 2x2x2 transposed
convolutions up, skip connections by concatenation, a 1x1x1 convolution to
the class scores. IR version 8, opset 17. The weights are random (He
initialisation): the scores mean nothing, only the cost of running is real.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Builder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, kind):
        self.count += 1
        return f"{kind}_{self.count}"

    def weight(self, shape, fan_in):
        name = self.name("w")
        value = self.rng.normal(0.0, np.sqrt(2.0 / fan_in), shape).astype(np.float32)
        self.inits.append(numpy_helper.from_array(value, name))
        return name

    def const(self, value):
        name = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), name))
        return name

    def node(self, op, inputs, **attrs):
        out = self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def conv_norm_act(self, x, cin, cout):
        w = self.weight((cout, cin, 3, 3, 3), cin * 27)
        y = self.node("Conv", [x, w, self.const(np.zeros(cout))], kernel_shape=[3, 3, 3],
                      pads=[1, 1, 1, 1, 1, 1])
        y = self.node("InstanceNormalization", [y, self.const(np.ones(cout)),
                                                self.const(np.zeros(cout))], epsilon=1e-5)
        return self.node("LeakyRelu", [y], alpha=0.01)

    def block(self, x, cin, cout):
        return self.conv_norm_act(self.conv_norm_act(x, cin, cout), cout, cout)

    def up(self, x, cin, cout):
        w = self.weight((cin, cout, 2, 2, 2), cin * 8)
        return self.node("ConvTranspose", [x, w, self.const(np.zeros(cout))],
                         kernel_shape=[2, 2, 2], strides=[2, 2, 2])

    def pool(self, x):
        return self.node("MaxPool", [x], kernel_shape=[2, 2, 2], strides=[2, 2, 2])


def build(classes, seed):
    b = Builder(seed)
    e1 = b.block("image", 1, 16)
    e2 = b.block(b.pool(e1), 16, 32)
    bottom = b.block(b.pool(e2), 32, 64)
    d2 = b.block(b.node("Concat", [b.up(bottom, 64, 32), e2], axis=1), 64, 32)
    d1 = b.block(b.node("Concat", [b.up(d2, 32, 16), e1], axis=1), 32, 16)
    w = b.weight((classes, 16, 1, 1, 1), 16)
    b.nodes.append(helper.make_node("Conv", [d1, w, b.const(np.zeros(classes))], ["scores"],
                                    kernel_shape=[1, 1, 1]))

    dims = ["pz", "py", "px"]
    graph = helper.make_graph(
        b.nodes, "unet3d",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 1] + dims)],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, classes] + dims)],
        b.inits)
    model = helper.make_model(graph, producer_name="korvane-bench",
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--classes", type=int, default=18)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    onnx.save(build(args.classes, args.seed), args.out)


if __name__ == "__main__":
    main()
