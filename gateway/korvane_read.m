% KORVANE_READ  Read a NIfTI image into an array and the affine korvane takes.
%
% Usage: [img, affine, info] = korvane_read(path)
%        [img, affine, info] = korvane_read(path, volume)
%
%   path    NIfTI-1 or NIfTI-2 file, either byte order: .nii, .nii.gz, or a
%           .hdr/.img pair given by either name (each part plain or gzip).
%   volume  which volume of a 4-D (up to 7-D) file, counting from 1 over
%           dims 4..7 with the first fastest. Default 1; a file with more
%           volumes then gives the warning korvane_read:volumes.
%
%   img     3-D array in the file's own voxel order (first index fastest) and
%           element type (uint8, int8, int16, uint16, int32, uint32, single or
%           double). When scl_slope/scl_inter apply (slope finite and not 0,
%           and not the pair 1, 0), the values are v * slope + inter as
%           nibabel's get_fdata gives them: single for 8- and 16-bit integer
%           and float32 files (computed in single, as korvane-seg reads them),
%           double for 32-bit integer and float64 files.
%   affine  4x4 double mapping 0-based voxel indices (i, j, k) to world
%           millimetres: the sform when sform_code > 0, else the quaternion
%           form when qform_code > 0 (both as nibabel's img.affine), else
%           diag(pixdim) with zero translation (nibabel invents a centred
%           affine there instead). Pass it to korvane as it is.
%   info    struct: filename, format ('NIfTI-1', 'NIfTI-2', with ' pair'),
%           byte_order, dims (all of dim[1..dim[0]]), volumes, volume (the
%           one read, from 1), voxel_size (pixdim[1..3]), datatype (code),
%           datatype_name, class (of img), scl_slope, scl_inter, scaled,
%           qform_code, sform_code, qform and sform (4x4, whatever their
%           codes), xyzt_units, spatial_unit, description.
%
%   Refused with an error: files that are not NIfTI (Analyze 7.5 without the
%   NIfTI magic, text, the .img of a pair without its .hdr), complex, RGB
%   and 64-bit integer data (korvane_read:file, the message names what the
%   file is), a volume the file does not have or that is not a whole number
%   from 1 (korvane_read:volume). A compressed
%   file is decoded only as far as its header describes.
%
%   Example, from a file to a label file in three lines:
%     [img, A] = korvane_read('T1w.nii.gz');
%     labels = korvane(img, A, 'model.onnx', struct('classes', 'spm'));
%     korvane_write('T1w_tissues.nii.gz', labels, 'T1w.nii.gz');
%
%   See also korvane, korvane_write.
