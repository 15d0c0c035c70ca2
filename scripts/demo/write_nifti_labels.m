function write_nifti_labels(path, labels, affine)
  % Writes a uint8 label volume as .nii.gz with affine as its sform.
  hdr = zeros(1, 352, 'uint8');
  put = @(h, o, v) [h(1:o), typecast(v, 'uint8'), h(o + numel(typecast(v, 'uint8')) + 1:end)];
  hdr = put(hdr, 0, int32(348));
  hdr = put(hdr, 40, int16([3 size(labels) 1 1 1 1]));
  hdr = put(hdr, 70, int16([2 8]));
  hdr = put(hdr, 76, single([1 sqrt(sum(affine(1:3, 1:3) .^ 2)) 0 0 0 0]));
  hdr = put(hdr, 108, single(352));
  hdr = put(hdr, 254, int16(2));
  hdr = put(hdr, 280, single(reshape(affine(1:3, :)', 1, 12)));
  hdr(345:348) = uint8([double('n+1') 0]);
  nii = path(1:end-3);
  fid = fopen(nii, 'w', 'ieee-le');
  fwrite(fid, hdr, 'uint8');
  fwrite(fid, labels(:), 'uint8');
  fclose(fid);
  gzip(nii);
  delete(nii);
end
