% KORVANE_WRITE  Write an array as a NIfTI-1 file, placed by an affine or a reference file.
%
% Usage: korvane_write(path, vol, affine)
%        korvane_write(path, vol, reference_path)
%
%   path    output file; a name ending in .nii.gz (or .NII.GZ) is written
%           gzip-compressed, on all cores; .nii (any case) is written plain.
%           Any other ending is refused (korvane_write:path) before anything
%           is done.
%   vol     real array of up to 7 dimensions: uint8 labels, single
%           probability maps ([size(img) K] from korvane's opts.tpm is a 4-D
%           file), or any of int8, int16, uint16, int32, uint32, double;
%           logical is stored as uint8. Voxels are stored in the array's
%           order (first index fastest) and element type, unscaled.
%   affine  3x4 or 4x4 (single or double) mapping 0-based voxel indices to
%           world millimetres, as korvane takes it: stored as the sform
%           (code 2, aligned), no qform, pixdim the column lengths, units mm.
%   reference_path  a NIfTI file (any form korvane_read takes) on the same
%           grid: its sform and qform with their codes, pixdim, units and
%           description are copied, so the output overlays it in every
%           viewer and stays in its named space (MNI stays MNI). Only its
%           header is read. The first three extents of vol must equal its own.
%           path must not be the reference itself (nor a link to it, nor a
%           pair's .img): that is refused (korvane_write:path), as
%           korvane-seg refuses an output that is its input.
%
%   Errors: korvane_write:path (ending, or the reference file), korvane_write:vol (class, dimensions,
%   extents above 32767), korvane_write:affine (the checks of korvane),
%   korvane_write:reference (unreadable file or another grid),
%   korvane_write:file (the file cannot be written).
%
%   Example:
%     [img, A] = korvane_read('T1w.nii.gz');
%     labels = korvane(img, A, 'model.onnx');
%     korvane_write('T1w_labels.nii.gz', labels, 'T1w.nii.gz');
%
%   See also korvane, korvane_read.
