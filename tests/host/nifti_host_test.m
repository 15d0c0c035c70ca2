% korvane_read and korvane_write in the real host, with nibabel as the
% oracle, and korvane_read -> korvane -> korvane_write on a real brain
% against korvane-seg's output of the same file.
py = getenv('KORVANE_PYTHON');
if isempty(py), py = '/usr/bin/python3'; end
here = fileparts(mfilename('fullpath'));
cases_py = fullfile(here, '..', 'nifti', 'make_cases.py');
check_py = fullfile(here, '..', 'nifti', 'check_written.py');
work = tempname(); mkdir(work);
confirm_recursive_rmdir(false);
cleanup = onCleanup(@() rmdir(work, 's'));
run_ok = @(cmd) assert(system(cmd) == 0, ['failed: ' cmd]);

% Every form nibabel writes (byte orders, NIfTI-2, pairs by either name,
% chosen volumes): the same values at the same index, and the affine maps
% each index to the world point nibabel gives it.
run_ok(sprintf('%s %s %s', py, cases_py, work));
fid = fopen(fullfile(work, 'cases.txt')); list = textscan(fid, '%s %s %f %f %f %f %f'); fclose(fid);
classes = containers.Map({2, 256, 4, 512, 8, 768, 16, 64}, ...
                         {'uint8', 'int8', 'int16', 'uint16', 'int32', 'uint32', 'single', 'double'});
written = {};
for c = 1:numel(list{1})
  name = list{1}{c}; path = list{2}{c}; dt = list{3}(c);
  n = [list{4}(c) list{5}(c) list{6}(c)]; volume = list{7}(c);
  [img, A, info] = korvane_read(path, volume + 1);
  fid = fopen(fullfile(work, [name '.oracle'])); rows = fread(fid, [4 Inf], 'double')'; fclose(fid);
  % the oracle lists voxels with the last index fastest
  want = permute(reshape(rows(:, 1), fliplr(n)), [3 2 1]);
  assert(isequal(size(img), n), name);
  assert(isequal(double(img), want), [name ': values differ']);
  if info.scaled
    assert(strcmp(class(img), 'single') || strcmp(class(img), 'double'), name);
  else
    assert(strcmp(class(img), classes(dt)), [name ': class ' class(img)]);
  end
  [i, j, k] = ndgrid(0:n(1)-1, 0:n(2)-1, 0:n(3)-1);
  ijk = [i(:) j(:) k(:) ones(numel(i), 1)]';
  world = A * ijk;
  flat = permute(reshape(rows(:, 2:4), [fliplr(n) 3]), [3 2 1 4]);
  flat = reshape(flat, [], 3)';
  assert(max(abs(world(1:3, :)(:) - flat(:))) < 1e-3, [name ': affine misplaces voxels']);
  assert(isequal(A(4, :), [0 0 0 1]) && info.datatype == dt && info.volume == volume + 1, name);
  % Written back with the file as reference (3-D inputs): labels as uint8,
  % maps as single, each read by nibabel with the input's space.
  if info.volumes == 1
    labels = uint8(mod(floor(double(img)), 251));
    out = fullfile(work, [name '_labels.nii.gz']);
    korvane_write(out, labels, path);
    maps = cat(4, single(img), single(img) + 1000);
    out_maps = fullfile(work, [name '_maps.nii']);
    korvane_write(out_maps, maps, path);
    written(end + 1, :) = {path, out, 'labels'};
    written(end + 1, :) = {path, out_maps, 'tpm:2'};
  end
end
args = sprintf(' ''%s''', written'{:});
run_ok([py ' ' check_py args]);

% info describes the header: codes, units, description, the forms.
[~, A, info] = korvane_read(fullfile(work, 'mni_space.nii'));
assert(info.sform_code == 4 && info.qform_code == 4 && strcmp(info.spatial_unit, 'mm'));
assert(strcmp(info.description, 'korvane space test') && strcmp(info.format, 'NIfTI-1'));
assert(max(abs(info.sform(:) - A(:))) < 1e-5 && max(abs(info.qform(:) - A(:))) < 1e-4);
[~, ~, info] = korvane_read(fullfile(work, 'pair_n2_be.img'));
assert(strcmp(info.format, 'NIfTI-2 pair') && strcmp(info.byte_order, 'big-endian'));
% A 4-D file without a volume: volume 1, with a warning that names the count.
lastwarn('');
[~, ~, info] = korvane_read(fullfile(work, 'vol4_plain.nii'));
[msg, id] = lastwarn();
assert(strcmp(id, 'korvane_read:volumes') && ~isempty(strfind(msg, 'has 3 volumes')), msg);
assert(info.volume == 1 && info.volumes == 3 && isequal(info.dims, [4 5 6 3]));

% An affine places the file: sform code 2, no qform, as nibabel reads it.
A = [0 -2 0 5; 0 0 1 -6; 1.5 0 0 7];
vol = reshape(int16(1:60), [3 4 5]);
korvane_write(fullfile(work, 'by_affine.nii.gz'), vol, A);
script = ['import sys, nibabel as nib, numpy as np; i = nib.load(sys.argv[1]); h = i.header; ' ...
          'assert (h["sform_code"], h["qform_code"], h.get_xyzt_units()[0]) == (2, 0, "mm"); ' ...
          'assert np.allclose(i.affine[:3], np.array(sys.argv[2].split(), float).reshape(3, 4)); ' ...
          'assert i.get_data_dtype() == np.int16; ' ...
          'assert np.array_equal(np.asarray(i.dataobj), np.arange(1, 61).reshape((3, 4, 5), order="F"))'];
run_ok(sprintf('%s -c ''%s'' %s ''%s''', py, script, fullfile(work, 'by_affine.nii.gz'), num2str(reshape(A', 1, []))));
% logical and a 2-D slice (trailing extents of 1) are written too
korvane_write(fullfile(work, 'mask.nii'), true(3, 4), eye(4));
[m, ~, info] = korvane_read(fullfile(work, 'mask.nii'));
assert(isequal(m, uint8(ones(3, 4))) && isequal(info.dims, [3 4 1]));

% What is refused, and why (the host puts the function's name in front).
ref = fullfile(work, 'dt_int16.nii');
expect_error(@() korvane_write(fullfile(work, 'x.img'), vol, A), 'korvane_write:path', ...
             ['korvane_write: unknown output file type (the name must end in .nii or .nii.gz): ' fullfile(work, 'x.img')]);
% Writing over the reference (by its name, another spelling of it, or a
% link to it) would replace the image by its own labels: refused, and the
% file is left as it was.
ref_bytes = fileread(ref);
[ref_dir, ref_name, ref_ext] = fileparts(ref);
ref_link = fullfile(work, 'link_to_ref.nii');
system(sprintf('ln -s %s %s', ref, ref_link));
for target = {ref, fullfile(ref_dir, '.', [ref_name ref_ext]), ref_link}
  expect_error(@() korvane_write(target{1}, zeros(4, 5, 6, 'uint8'), ref), 'korvane_write:path', ...
               ['korvane_write: output ' target{1} ' is the reference file ' ref '; refusing to overwrite it']);
end
expect_error(@() korvane_write(ref, zeros(4, 5, 6, 'uint8'), ref_link), 'korvane_write:path', ...
             ['korvane_write: output ' ref ' is the reference file ' ref_link '; refusing to overwrite it']);
assert(strcmp(fileread(ref), ref_bytes), 'the reference was changed');
expect_error(@() korvane_write(fullfile(work, 'x.nii'), vol, ref), 'korvane_write:reference', ...
             ['korvane_write: vol is 3x4x5 but the grid of ' ref ' is 4x5x6']);
expect_error(@() korvane_write(fullfile(work, 'x.nii'), int64(vol), A), 'korvane_write:vol', ...
             ['korvane_write: vol of class int64 is not written (use uint8, int8, int16, uint16, int32, uint32, single, double or logical)']);
expect_error(@() korvane_write(fullfile(work, 'x.nii'), vol, [A; 0 0 0 NaN]), 'korvane_write:affine', ...
             'korvane_write: affine holds a non-finite value (NaN or Inf): it places no voxel in space');
assert(~exist(fullfile(work, 'x.nii'), 'file'));
missing = fullfile(work, 'missing.nii');
expect_error(@() korvane_read(missing), 'korvane_read:file', ['korvane_read: failed to open file: ' missing]);
% A header fault the reader describes without the file: the message names it.
flat = fullfile(work, 'flat.nii');
korvane_write(flat, vol, A);
fid = fopen(flat, 'r+'); fseek(fid, 42, 'bof'); fwrite(fid, 0, 'int16'); fclose(fid);  % dim[1] = 0
try
  korvane_read(flat);
  error('test:fail', 'a zero extent was read');
catch err
  assert(strcmp(err.identifier, 'korvane_read:file'), err.identifier);
  assert(strncmp(err.message, 'korvane_read: NIfTI extents must be positive', 44), err.message);
  assert(numel(err.message) > numel(flat) && strcmp(err.message(end - numel(flat) + 1:end), flat), err.message);
end
expect_error(@() korvane_read(ref, 0), 'korvane_read:volume', ...
             'korvane_read: volume must be a whole number of at least 1 (volumes count from 1)');
expect_error(@() korvane_read(ref, 2), 'korvane_read:volume', ...
             ['korvane_read: volume 2 does not exist: ' ref ' has 1 volume (1 to 1)']);

% A real brain: file -> korvane -> file in three lines equals korvane-seg's
% output of the same file, header included.
brain = '/usr/share/mricron/templates/ch2bet.nii.gz';
bands = fullfile(getenv('KORVANE_HOST_MODELS'), 'bands18.onnx');
seg = fullfile(fileparts(fileparts(which('korvane'))), 'bin', 'korvane-seg');
if exist(brain, 'file') && exist(seg, 'file')
  opts = struct('spacing', 3, 'patch', [32 32 32], 'compute', 'cpu', 'thread', 2, 'verbose', false);
  [img, A] = korvane_read(brain);
  labels = korvane(img, A, bands, opts);
  korvane_write(fullfile(work, 'host.nii.gz'), labels, brain);
  cli = fullfile(work, 'cli.nii.gz');
  run_ok(sprintf('%s --models %s --compute cpu --threads 2 --spacing 3 --patch 32,32,32 --quiet %s -o %s', ...
                 seg, bands, brain, cli));
  [a, Aa, ia] = korvane_read(fullfile(work, 'host.nii.gz'));
  [b, Ab, ib] = korvane_read(cli);
  assert(numel(unique(a)) >= 4, 'the brain should have several labels');
  assert(isequal(a, b) && isequal(Aa, Ab) && isequal(ia.sform, ib.sform) && isequal(ia.qform, ib.qform));
  same = ['import gzip, sys; a, b = (gzip.open(p).read() for p in sys.argv[1:]); ' ...
          'sys.exit(0 if a == b else 1)'];
  run_ok(sprintf('%s -c ''%s'' %s %s', py, same, fullfile(work, 'host.nii.gz'), cli));
else
  disp('skipped the brain: mricron-data or korvane-seg missing');
end
disp('nifti_host_test passed');
