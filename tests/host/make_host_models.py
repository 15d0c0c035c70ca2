#!/usr/bin/python3
"""Models for the host tests, written into the folder given as argument.

bands18.onnx: per-voxel map with 18 classes, class c scoring
    W[c]*x + B[c] with W[c] = 2*m[c], B[c] = -m[c]**2, m[c] = -2 + c/4,
which equals -(x - m[c])**2 + x**2: the label of a voxel is the class whose
centre m[c] is nearest to its normalised intensity. Spatial extents are
symbolic, so any patch works.
bands17.onnx: the same with the first 17 classes only.
tie18.onnx: classes 3 and 4 score 1 everywhere, the others 0: every voxel
is a tie between them.
threshold2.onnx: two classes, class 0 scoring 0 and class 1 the normalised
intensity: label 1 wherever the intensity is above the crop's mean.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def bands(path, n):
    m = -2.0 + np.arange(n) / 4.0
    linear(path, 2 * m, -(m ** 2))


def linear(path, w, b):
    n = len(w)
    w = np.asarray(w, dtype=np.float32).reshape(n, 1, 1, 1, 1)
    b = np.asarray(b, dtype=np.float32)
    dims = ["pz", "py", "px"]
    graph = helper.make_graph(
        [helper.make_node("Conv", ["image", "W", "B"], ["scores"], kernel_shape=[1, 1, 1])],
        "bands",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 1] + dims)],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, n] + dims)],
        [numpy_helper.from_array(w, "W"), numpy_helper.from_array(b, "B")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    bands(os.path.join(out, "bands18.onnx"), 18)
    bands(os.path.join(out, "bands17.onnx"), 17)
    tie = np.zeros(18)
    tie[3] = tie[4] = 1.0
    linear(os.path.join(out, "tie18.onnx"), np.zeros(18), tie)
    linear(os.path.join(out, "threshold2.onnx"), [0.0, 1.0], [0.0, 0.0])


if __name__ == "__main__":
    main()
