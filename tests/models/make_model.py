#!/usr/bin/python3
"""Writes a small valid ONNX model for the weights tests, with python3-onnx.

Usage: make_model.py OUT PAYLOAD_BYTES [OPSETS]
The model adds a float32 initializer of PAYLOAD_BYTES / 4 elements (a
repeating ramp, so it compresses like real weights do somewhat) to its input.
OPSETS (default 1) is the number of opset_import entries. onnx.checker
accepts the result.
"""
import sys

import onnx
from onnx import TensorProto, helper


def main():
    out, payload = sys.argv[1], int(sys.argv[2])
    opsets = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    count = max(1, payload // 4)
    values = [float(i % 97) / 8 for i in range(count)]
    weight = helper.make_tensor('w', TensorProto.FLOAT, [count], values)
    node = helper.make_node('Add', ['x', 'w'], ['y'])
    graph = helper.make_graph(
        [node], 'weights_test',
        [helper.make_tensor_value_info('x', TensorProto.FLOAT, [count])],
        [helper.make_tensor_value_info('y', TensorProto.FLOAT, [count])],
        initializer=[weight])
    imports = [helper.make_opsetid('', 17)]
    imports += [helper.make_opsetid('korv.test.%d' % i, 1) for i in range(1, opsets)]
    model = helper.make_model(graph, opset_imports=imports, producer_name='korv-weights-test')
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out)


if __name__ == '__main__':
    main()
