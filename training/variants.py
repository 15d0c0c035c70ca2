"""Copies of a shipped model without one of the corrections its file
declares, to measure each one's share of an error:
  refinement  the intensity_refinement entry (korvane then uses the
              ensemble's scores as they are);
  offsets     the score offsets calibrate.py added to the last bias.
"""
import os
import re

import numpy as np
import onnx
from onnx import numpy_helper

from . import calibrate


def declared(m):
    return {e.key: e.value for e in m.metadata_props}


def without(model_path, parts, out_dir):
    """The model at model_path without `parts` (a set of the names above),
    saved in out_dir under a name saying so; its path."""
    m = onnx.load(model_path)
    meta = declared(m)
    if "offsets" in parts and "score_offsets" in meta:
        found = re.findall(r"[-+][0-9.e]+", meta["score_offsets"])
        wm, csf = float(found[0]), float(found[1])
        last = m.graph.node[-1]
        for init in m.graph.initializer:
            if init.name == last.input[2]:
                bias = numpy_helper.to_array(init)
                undone = (bias - calibrate.offsets(np.arange(bias.size), wm, csf)).astype(bias.dtype)
                init.CopyFrom(numpy_helper.from_array(undone, init.name))
    drop = {"refinement": "intensity_refinement", "offsets": "score_offsets"}
    calibrate.undeclare(m, {drop[p] for p in parts})
    stem = os.path.splitext(os.path.basename(model_path))[0]
    out = os.path.join(out_dir, "%s_without_%s.onnx" % (stem, "_".join(sorted(parts))))
    onnx.save(m, out)
    return out
