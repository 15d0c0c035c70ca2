function [vol, affine] = read_nifti(path)
  % Minimal NIfTI-1 reader for the demo: single-file .nii or .nii.gz,
  % little-endian, 3-D, the common datatypes. affine maps 0-based voxel
  % indices to world millimetres (sform, else qform, else pixdim).
  if numel(path) > 3 && strcmpi(path(end-2:end), '.gz')
    tmp = tempname();
    mkdir(tmp);
    copyfile(path, fullfile(tmp, 'image.nii.gz'));
    gunzip(fullfile(tmp, 'image.nii.gz'), tmp);
    file = fullfile(tmp, 'image.nii');
  else
    tmp = '';
    file = path;
  end
  fid = fopen(file, 'r', 'ieee-le');
  hdr = fread(fid, 348, 'uint8=>uint8');
  u16 = @(o, n) typecast(hdr(o+1:o+2*n), 'int16');
  f32 = @(o, n) double(typecast(hdr(o+1:o+4*n), 'single'));
  assert(typecast(hdr(1:4), 'int32') == 348, 'not a little-endian NIfTI-1 file');
  dim = double(u16(40, 8));
  datatype = u16(70, 1);
  pixdim = f32(76, 8);
  vox_offset = max(f32(108, 1), 352);
  slope = f32(112, 1); inter = f32(116, 1);
  qform_code = u16(252, 1); sform_code = u16(254, 1);
  types = {2, 'uint8'; 4, 'int16'; 8, 'int32'; 16, 'single'; 64, 'double'; 256, 'int8'; 512, 'uint16'; 768, 'uint32'};
  row = find(cell2mat(types(:, 1)) == datatype);
  assert(~isempty(row), 'unsupported datatype');
  n = dim(2:4);
  fseek(fid, floor(vox_offset), 'bof');
  vol = fread(fid, prod(n), [types{row, 2} '=>' types{row, 2}]);
  fclose(fid);
  if ~isempty(tmp), confirm_recursive_rmdir(false, 'local'); rmdir(tmp, 's'); end
  vol = reshape(vol, n(:)');
  if isfinite(slope) && slope ~= 0 && ~(slope == 1 && inter == 0)
    vol = double(vol) * slope + inter;
  end
  affine = eye(4);
  if sform_code > 0
    affine(1:3, :) = reshape(f32(280, 12), 4, 3)';
  elseif qform_code > 0
    b = f32(256, 1); c = f32(260, 1); d = f32(264, 1);
    a = sqrt(max(0, 1 - (b*b + c*c + d*d)));
    R = [a*a+b*b-c*c-d*d, 2*(b*c-a*d), 2*(b*d+a*c);
         2*(b*c+a*d), a*a+c*c-b*b-d*d, 2*(c*d-a*b);
         2*(b*d-a*c), 2*(c*d+a*b), a*a+d*d-c*c-b*b];
    qfac = 1; if pixdim(1) < 0, qfac = -1; end
    affine(1:3, 1:3) = R * diag([pixdim(2) pixdim(3) qfac * pixdim(4)]);
    affine(1:3, 4) = f32(268, 3);
  else
    affine(1:3, 1:3) = diag(pixdim(2:4));
  end
end
