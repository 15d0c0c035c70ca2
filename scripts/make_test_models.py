#!/usr/bin/python3
"""Writes the small ONNX models the tests run, into the folder given as argument.

Usage: /usr/bin/python3 scripts/make_test_models.py OUT_DIR

Every model takes one float input "image" [1, 1, pz, py, px]. Spatial
extents are symbolic ("pz", "py", "px") unless the name says otherwise, so
any patch works. Files (IR version 8, opset 17, readable by onnx 1.12 and
later):

  linear18.onnx        per-voxel affine map, 18 classes: class c = W1[c]*x + B1[c]
  linear18_alt.onnx    the same with other coefficients:  class c = W2[c]*x + B2[c]
  linear17.onnx        like linear18.onnx with the first 17 classes only
  linear18_spacing.onnx  linear18.onnx with the metadata entries
                       spatial_multiple "4" and spacing_mm "1.5", in that order
  linear18_external.onnx  linear18.onnx with its tensors in
                       linear18_external.data beside it (ONNX external data)
  position8.onnx       input fixed at [1, 1, 8, 8, 8]; class c = W1[c]*x + B1[c]
                       + (64z + 8y + x): the output depends on where a voxel
                       sits in the tile
  small3.onnx          3x3x3 convolution (1 -> 4, zero padding 1), Relu, 1x1x1
                       convolution (4 -> 18); small3_input.f32 holds a 6x7x8
                       tile and small3_output.f32 the 18x6x7x8 scores that
                       numpy computes for it (raw little-endian float32)
  symbolic_channels.onnx  output [1, pz, 1, py, px]: channel count not fixed
  rank1_output.onnx    output flattened to rank 1
  uint8_output.onnx    linear18 cast to uint8
  half_static.onnx     input fixed at [1, 1, 8, 8, 8], output [1, 18, 4, 4, 4]
  half_dynamic.onnx    stride-2 convolution with symbolic extents: the output
                       is half the patch, known only when the model runs
  reshape_fail.onnx    18-class output whose Reshape fails inside ONNX Runtime
                       at run time (the library logs an ERROR)
  unused_initializer.onnx  linear18 plus an initializer no node uses (ONNX
                       Runtime logs a WARNING while loading it)
  pinned18.onnx        linear18 with zero weights outside classes 0-3, 13 and
                       14: those classes are B1[c] everywhere
  pinned18_alt.onnx    the same from linear18_alt (B2[c] outside 0-3, 13, 14)
  pinned18_float_data.onnx  pinned18 with its weights and biases stored as
                       float_data rather than raw_data

The coefficients, exactly representable in float32, are also written to
linear_models.json so that tests in other languages can read them:
  W1[c] = (c + 1) / 8      B1[c] = (c - 9) / 4
  W2[c] = -(c + 2) / 16    B2[c] = (2c + 1) / 8
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
DYN = ["pz", "py", "px"]


def coeffs(kind, n):
    c = np.arange(n, dtype=np.float64)
    if kind == 1:
        return (c + 1) / 8, (c - 9) / 4
    return -(c + 2) / 16, (2 * c + 1) / 8


def save(graph, path, metadata=None):
    model = helper.make_model(graph, producer_name="korvane-tests",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    if metadata:
        helper.set_model_props(model, metadata)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def image_input(dims=None):
    return helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 1] + (dims or DYN))


def init(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def linear_nodes(w, b, out):
    n = len(w)
    inits = [init("W", np.reshape(w, (n, 1, 1, 1, 1))), init("B", b)]
    return [helper.make_node("Conv", ["image", "W", "B"], [out], kernel_shape=[1, 1, 1])], inits


def linear_model(path, w, b, extra_inits=(), metadata=None):
    nodes, inits = linear_nodes(w, b, "scores")
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, len(w)] + DYN)
    save(helper.make_graph(nodes, "linear", [image_input()], [out], inits + list(extra_inits)), path,
         metadata)


def conv3d_same(x, w, b):
    """Zero-padded 3x3x3 convolution, x [cin, z, y, x], w [cout, cin, 3, 3, 3]."""
    cin, nz, ny, nx = x.shape
    xp = np.zeros((cin, nz + 2, ny + 2, nx + 2), dtype=np.float64)
    xp[:, 1:-1, 1:-1, 1:-1] = x
    out = np.zeros((w.shape[0], nz, ny, nx), dtype=np.float64)
    for dz in range(3):
        for dy in range(3):
            for dx in range(3):
                patch = xp[:, dz:dz + nz, dy:dy + ny, dx:dx + nx]
                out += np.einsum("oc,czyx->ozyx", w[:, :, dz, dy, dx], patch)
    return out + b[:, None, None, None]


def small3(out_dir):
    rng = np.random.default_rng(20240517)
    w1 = rng.normal(0, 0.3, (4, 1, 3, 3, 3)).astype(np.float32)
    b1 = rng.normal(0, 0.1, 4).astype(np.float32)
    w2 = rng.normal(0, 0.5, (18, 4, 1, 1, 1)).astype(np.float32)
    b2 = rng.normal(0, 0.1, 18).astype(np.float32)
    nodes = [
        helper.make_node("Conv", ["image", "W1", "B1"], ["h"], kernel_shape=[3, 3, 3],
                         pads=[1, 1, 1, 1, 1, 1]),
        helper.make_node("Relu", ["h"], ["hr"]),
        helper.make_node("Conv", ["hr", "W2", "B2"], ["scores"], kernel_shape=[1, 1, 1]),
    ]
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 18] + DYN)
    graph = helper.make_graph(nodes, "small3", [image_input()], [out],
                              [init("W1", w1), init("B1", b1), init("W2", w2), init("B2", b2)])
    save(graph, os.path.join(out_dir, "small3.onnx"))

    x = rng.normal(0, 1, (1, 6, 7, 8)).astype(np.float32)
    h = np.maximum(conv3d_same(x.astype(np.float64), w1.astype(np.float64), b1.astype(np.float64)), 0)
    y = np.einsum("oc,czyx->ozyx", w2[:, :, 0, 0, 0].astype(np.float64), h) + b2[:, None, None, None]
    x.astype("<f4").tofile(os.path.join(out_dir, "small3_input.f32"))
    y.astype("<f4").tofile(os.path.join(out_dir, "small3_output.f32"))


def position8(out_dir):
    w, b = coeffs(1, 18)
    nodes, inits = linear_nodes(w, b, "affine")
    position = np.arange(512, dtype=np.float32).reshape(1, 1, 8, 8, 8)
    nodes.append(helper.make_node("Add", ["affine", "position"], ["scores"]))
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 18, 8, 8, 8])
    graph = helper.make_graph(nodes, "position8", [image_input([8, 8, 8])], [out],
                              inits + [init("position", position)])
    save(graph, os.path.join(out_dir, "position8.onnx"))


def faulty_models(out_dir):
    w, b = coeffs(1, 18)

    # Channel axis carries the symbolic extent "pz".
    node = helper.make_node("Transpose", ["image"], ["scores"], perm=[0, 2, 1, 3, 4])
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, "pz", 1, "py", "px"])
    save(helper.make_graph([node], "symbolic_channels", [image_input()], [out]),
         os.path.join(out_dir, "symbolic_channels.onnx"))

    node = helper.make_node("Reshape", ["image", "flat"], ["scores"])
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["n"])
    shape = numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat")
    save(helper.make_graph([node], "rank1", [image_input()], [out], [shape]),
         os.path.join(out_dir, "rank1_output.onnx"))

    nodes, inits = linear_nodes(w, b, "float_scores")
    nodes.append(helper.make_node("Cast", ["float_scores"], ["scores"], to=TensorProto.UINT8))
    out = helper.make_tensor_value_info("scores", TensorProto.UINT8, [1, 18] + DYN)
    save(helper.make_graph(nodes, "uint8", [image_input()], [out], inits),
         os.path.join(out_dir, "uint8_output.onnx"))

    for name, dims, out_dims in (("half_static", [8, 8, 8], [4, 4, 4]),
                                 ("half_dynamic", DYN, ["qz", "qy", "qx"])):
        inits = [init("W", np.reshape(w, (18, 1, 1, 1, 1))), init("B", b)]
        node = helper.make_node("Conv", ["image", "W", "B"], ["scores"], kernel_shape=[1, 1, 1],
                                strides=[2, 2, 2])
        out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 18] + out_dims)
        save(helper.make_graph([node], name, [image_input(dims)], [out], inits),
             os.path.join(out_dir, name + ".onnx"))

    # Asks for 18 channels out of a one-channel tile: the kernel fails when run.
    nodes = [
        helper.make_node("Shape", ["image"], ["spatial"], start=2),
        helper.make_node("Concat", ["head", "spatial"], ["target"], axis=0),
        helper.make_node("Reshape", ["image", "target"], ["scores"]),
    ]
    head = numpy_helper.from_array(np.array([1, 18], dtype=np.int64), "head")
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 18] + DYN)
    save(helper.make_graph(nodes, "reshape_fail", [image_input()], [out], [head]),
         os.path.join(out_dir, "reshape_fail.onnx"))

    linear_model(os.path.join(out_dir, "unused_initializer.onnx"), w, b,
                 [init("never_used", np.ones(4))])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py OUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)

    manifest = {}
    for name, kind, n in (("linear18", 1, 18), ("linear18_alt", 2, 18), ("linear17", 1, 17)):
        w, b = coeffs(kind, n)
        linear_model(os.path.join(out_dir, name + ".onnx"), w, b)
        manifest[name + ".onnx"] = {"classes": n, "w": w.tolist(), "b": b.tolist()}
    # linear18 stating the multiple its free extents need, and a broken statement.
    w, b = coeffs(1, 18)
    linear_model(os.path.join(out_dir, "linear18_multiple4.onnx"), w, b, metadata={"spatial_multiple": "4"})
    linear_model(os.path.join(out_dir, "bad_multiple.onnx"), w, b, metadata={"spatial_multiple": "four"})
    linear_model(os.path.join(out_dir, "linear18_spacing.onnx"), w, b,
                 metadata={"spatial_multiple": "4", "spacing_mm": "1.5"})
    # linear18 with its tensors in a file beside it (ONNX external data).
    external = onnx.load(os.path.join(out_dir, "linear18.onnx"))
    onnx.save_model(external, os.path.join(out_dir, "linear18_external.onnx"), save_as_external_data=True,
                    all_tensors_to_one_file=True, location="linear18_external.data", size_threshold=0)
    with open(os.path.join(out_dir, "linear_models.json"), "w") as f:
        json.dump(manifest, f, indent=1)

    # Six learned classes in 18 channels: the rest pinned to their bias.
    learned = np.isin(np.arange(18), (0, 1, 2, 3, 13, 14))
    for name, kind in (("pinned18", 1), ("pinned18_alt", 2)):
        w, b = coeffs(kind, 18)
        linear_model(os.path.join(out_dir, name + ".onnx"), np.where(learned, w, 0.0), b)
    w, b = coeffs(1, 18)
    nodes, _ = linear_nodes(w, b, "scores")
    inits = [helper.make_tensor("W", TensorProto.FLOAT, (18, 1, 1, 1, 1), np.where(learned, w, 0.0).tolist()),
             helper.make_tensor("B", TensorProto.FLOAT, (18,), b.tolist())]
    out = helper.make_tensor_value_info("scores", TensorProto.FLOAT, [1, 18] + DYN)
    save(helper.make_graph(nodes, "pinned", [image_input()], [out], inits),
         os.path.join(out_dir, "pinned18_float_data.onnx"))

    position8(out_dir)
    small3(out_dir)
    faulty_models(out_dir)


if __name__ == "__main__":
    main()
