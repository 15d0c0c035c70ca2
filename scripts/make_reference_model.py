#!/usr/bin/python3
"""Writes the reference model: a small 18-class ONNX network for trying the
pipeline offline. It is NOT a trained segmentation network.

Usage: /usr/bin/python3 scripts/make_reference_model.py OUT.onnx

The network smooths the normalised intensity with a 3x3x3 mean filter and
scores four tissues by Gaussian log-likelihood of the smoothed value:

    score_c = -(s - mu_c)^2 / (2 sd_c^2) - ln sd_c + ln w_c

written as one 1x1x1 convolution over the features (s, s^2). The tissue
statistics were measured on a skull-stripped 1 mm T1 (intensities z-scored
over the box of non-zero voxels, background inside the box included):
background sits near -0.86, CSF near 0.28, grey matter near 0.95 and white
matter near 1.47. The tissues occupy the model classes that the six-class
SPM mapping turns into background (0), grey matter (1), white matter (2) and
CSF (3); every other class scores far below them.

Input "image" [1, 1, pz, py, px] with symbolic spatial extents, output
"scores" [1, 18, pz, py, px]; IR version 8, opset 17.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# model class: (mean, standard deviation, prior weight) of the smoothed
# normalised intensity
TISSUES = {
    0: (-0.86, 0.20, 0.50),  # background inside the box
    1: (0.95, 0.20, 0.24),   # grey matter
    2: (1.47, 0.16, 0.20),   # white matter
    3: (0.28, 0.30, 0.06),   # cerebrospinal fluid
}
CLASSES = 18
ABSENT = -1.0e4


def build():
    w = np.zeros((CLASSES, 2, 1, 1, 1), dtype=np.float32)
    b = np.full(CLASSES, ABSENT, dtype=np.float32)
    for c, (mu, sd, prior) in TISSUES.items():
        inv = 1.0 / (2.0 * sd * sd)
        w[c, 0] = 2.0 * mu * inv      # coefficient of s
        w[c, 1] = -inv                # coefficient of s^2
        b[c] = -mu * mu * inv - np.log(sd) + np.log(prior)
    smooth = np.full((1, 1, 3, 3, 3), 1.0 / 27.0, dtype=np.float32)
    nodes = [
        helper.make_node("Conv", ["image", "smooth"], ["s"], kernel_shape=[3, 3, 3], pads=[1] * 6),
        helper.make_node("Mul", ["s", "s"], ["s2"]),
        helper.make_node("Concat", ["s", "s2"], ["features"], axis=1),
        helper.make_node("Conv", ["features", "W", "B"], ["scores"], kernel_shape=[1, 1, 1]),
    ]
    dims = ["pz", "py", "px"]
    graph = helper.make_graph(
        nodes, "korvane_reference",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 1] + dims)],
        [helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, CLASSES] + dims)],
        [numpy_helper.from_array(smooth, "smooth"), numpy_helper.from_array(w, "W"),
         numpy_helper.from_array(b, "B")])
    model = helper.make_model(graph, producer_name="korvane-reference",
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_reference_model.py OUT.onnx")
    onnx.save(build(), sys.argv[1])


if __name__ == "__main__":
    main()
