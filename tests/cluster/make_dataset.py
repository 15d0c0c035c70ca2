#!/usr/bin/python3
"""A small BIDS dataset from real brains for the workflow tests:
sub-01 and sub-02/ses-1 the skull-stripped brain at 3 mm, sub-02/ses-2 the
head at 3 mm, sub-03 a gzip file cut short, sub-04 the brain under a name
with a space. With --repair only sub-03 is
written, whole."""
import json
import os
import sys

import nibabel as nib
import numpy as np


def at_3mm(path):
    src = nib.load(path)
    A = src.affine.copy()
    A[:3, :3] *= 3
    return np.asarray(src.dataobj)[::3, ::3, ::3].astype(np.int16), A


def save(data, affine, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    nib.save(nib.Nifti1Image(data, affine), path)


def main():
    root = sys.argv[1]
    brain, A = at_3mm("/usr/share/mricron/templates/ch2bet.nii.gz")
    corrupt = os.path.join(root, "sub-03/anat/sub-03_T1w.nii.gz")
    save(brain, A, corrupt)
    if "--repair" in sys.argv[2:]:
        return
    with open(corrupt, "rb") as f:
        packed = f.read()
    with open(corrupt, "wb") as f:
        f.write(packed[: len(packed) // 3])
    head, H = at_3mm("/usr/share/mricron/templates/ch2.nii.gz")
    save(brain, A, os.path.join(root, "sub-01/anat/sub-01_T1w.nii.gz"))
    save(brain, A, os.path.join(root, "sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz"))
    save(head, H, os.path.join(root, "sub-02/ses-2/anat/sub-02_ses-2_T1w.nii.gz"))
    # A name with a space: lists are read one name per line, never split on blanks.
    save(brain, A, os.path.join(root, "sub-04/anat/sub-04_acq-spaced name_T1w.nii.gz"))
    with open(os.path.join(root, "dataset_description.json"), "w") as f:
        json.dump({"Name": "workflow test", "BIDSVersion": "1.8.0"}, f)


if __name__ == "__main__":
    main()
