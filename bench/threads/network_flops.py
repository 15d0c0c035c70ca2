#!/usr/bin/python3
"""Floating-point operations of one run of an ONNX network at a tile:
2 x the multiply-adds of its convolutions and transposed convolutions (the
rest of the graph is a few per voxel and channel), from the graph's shapes
with the input's spatial extents set to the tile.

    network_flops.py MODEL.onnx Z Y X     prints the count
"""
import sys

import numpy as np
import onnx
from onnx import shape_inference


def conv_flops(model, tile):
    model = onnx.ModelProto.FromString(model.SerializeToString())
    dims = model.graph.input[0].type.tensor_type.shape.dim
    for d, n in zip(dims[2:], tile):
        d.ClearField("dim_param")
        d.dim_value = n
    inferred = shape_inference.infer_shapes(model, data_prop=True)
    shapes = {}
    for v in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        shapes[v.name] = [d.dim_value for d in v.type.tensor_type.shape.dim]
    weights = {t.name: list(t.dims) for t in model.graph.initializer}
    for n in model.graph.node:  # weights given as Constant nodes
        if n.op_type == "Constant":
            for a in n.attribute:
                if a.name == "value":
                    weights[n.output[0]] = list(a.t.dims)
    total = 0
    for n in inferred.graph.node:
        if n.op_type not in ("Conv", "ConvTranspose"):
            continue
        w = weights.get(n.input[1])
        if w is None:
            raise SystemExit(f"{n.name}: weights of unknown shape")
        kernel = int(np.prod(w[2:]))
        if n.op_type == "Conv":  # w: [Cout, Cin/group, k...]; per output element Cin/group * k MACs
            out = shapes.get(n.output[0])
            if not out or 0 in out:
                raise SystemExit(f"{n.name}: output of unknown shape")
            total += 2 * int(np.prod(out)) * w[1] * kernel
        else:  # w: [Cin, Cout/group, k...]; per input element Cout/group * k MACs
            inp = shapes.get(n.input[0])
            if not inp or 0 in inp:
                raise SystemExit(f"{n.name}: input of unknown shape")
            total += 2 * int(np.prod(inp)) * w[1] * kernel
    return total


if __name__ == "__main__":
    print(conv_flops(onnx.load(sys.argv[1]), [int(v) for v in sys.argv[2:5]]))
