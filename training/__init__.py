"""The code that trains, exports, calibrates and evaluates korvane's
shipped tissue networks. Its programs run as modules from the
repository's root (or with the root on PYTHONPATH):

    /usr/bin/python3 -m training.train --fold 0 --checkpoints training/checkpoints
    /usr/bin/python3 -m training.check_export --seg build/bin/korvane-seg models/korvane_fold0.onnx
    /usr/bin/python3 -m training.calibrate --fold 0 --seg build/bin/korvane-seg IN.onnx -o OUT.onnx
    /usr/bin/python3 -m training.evaluate --models models/ --seg build/bin/korvane-seg
    /usr/bin/python3 -m training.boundary --fold 0
"""
