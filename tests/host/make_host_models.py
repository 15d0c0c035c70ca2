#!/usr/bin/python3
"""Models for the host tests, written into the folder given as argument.

bands18.onnx: per-voxel map with 18 classes, class c scoring
    W[c]*x + B[c] with W[c] = 2*m[c], B[c] = -m[c]**2, m[c] = -2 + c/4,
which equals -(x - m[c])**2 + x**2: the label of a voxel is the class whose
centre m[c] is nearest to its normalised intensity. Spatial extents are
symbolic, so any patch works.
bands17.onnx: the same with the first 17 classes only.
bands18_1_5mm.onnx: bands18 declaring the spacing it runs at, metadata
spacing_mm = "1.5".
tie18.onnx: classes 3 and 4 score 1 everywhere, the others 0: every voxel
is a tie between them.
threshold2.onnx: two classes, class 0 scoring 0 and class 1 the normalised
intensity: label 1 wherever the intensity is above the crop's mean.
legend18.onnx: the bands of bands18 made sharp (scores times 50): a voxel
whose normalised intensity lies near a band centre m[c] belongs to class c
with a clear margin, also after the six-class bins add up neighbours.
gradient7.onnx: seven classes that see direction: class 0 scores 0, classes
1, 2, 3 the central differences (v[i+1] - v[i-1]) / 2 along the tile's x, y
and z axes (x fastest), classes 4, 5, 6 their negatives; zeros outside the
tile. The label is the steepest direction of ascent.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def bands(path, n, sharpness=1.0, metadata=None):
    m = -2.0 + np.arange(n) / 4.0
    linear(path, sharpness * 2 * m, -sharpness * (m ** 2), metadata)


def linear(path, w, b, metadata=None):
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
    if metadata:
        helper.set_model_props(model, metadata)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def gradient(path):
    w = np.zeros((7, 1, 3, 3, 3), dtype=np.float32)
    # Kernel axes are (z, y, x) of the tensor [1, 1, z, y, x].
    for c, axis in ((1, 2), (2, 1), (3, 0)):
        lo = [1, 1, 1]
        hi = [1, 1, 1]
        lo[axis], hi[axis] = 0, 2
        w[c, 0][tuple(hi)] = 0.5
        w[c, 0][tuple(lo)] = -0.5
        w[c + 3] = -w[c]
    dims = ["pz", "py", "px"]
    graph = helper.make_graph(
        [helper.make_node("Conv", ["image", "W", "B"], ["scores"], kernel_shape=[3, 3, 3], pads=[1] * 6)],
        "gradient",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 1] + dims)],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 7] + dims)],
        [numpy_helper.from_array(w, "W"), numpy_helper.from_array(np.zeros(7, np.float32), "B")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    bands(os.path.join(out, "bands18.onnx"), 18)
    bands(os.path.join(out, "bands17.onnx"), 17)
    bands(os.path.join(out, "bands18_1_5mm.onnx"), 18, metadata={"spacing_mm": "1.5"})
    bands(os.path.join(out, "legend18.onnx"), 18, sharpness=50.0)
    tie = np.zeros(18)
    tie[3] = tie[4] = 1.0
    linear(os.path.join(out, "tie18.onnx"), np.zeros(18), tie)
    linear(os.path.join(out, "threshold2.onnx"), [0.0, 1.0], [0.0, 0.0])
    gradient(os.path.join(out, "gradient7.onnx"))


if __name__ == "__main__":
    main()
