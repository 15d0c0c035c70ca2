% Hostile, broken and odd input in the real host: each is refused with a
% plain answer, warned about, or segmented as background, and the host
% survives every one of them.
models = getenv('KORVANE_HOST_MODELS');
bands = fullfile(models, 'bands18.onnx');
base = struct('spacing', 1, 'patch', [8 8 8], 'verbose', false, 'compute', 'cpu');
img = test_image([9 10 8], 3);
A = eye(4);
with = @(key, value) setfield(base, key, value);
col0 = eye(4); col0(:, 2) = 0;
transposed = [2 0 0 0; 0 2 0 0; 0 0 2 0; -90 -126 -72 1];

% {what, image, affine, opts, identifier, start of the message}
cases = {
  % Regression: the tile's voxel count wrapped to 0 and a copy wrote past it.
  'patch beyond 64 bits', img, A, with('patch', [2^21 2^21 2^22]), 'korvane:patch', ...
      'opts.patch must hold three extents [pz, py, px] of 1 to 1024 voxels'
  % Regression: element 0 of an empty struct array was read.
  'empty struct array', img, A, struct('verbose', {}), 'korvane:opts', ...
      'opts must be a 1x1 struct (got a 0x0 struct array)'
  'struct array', img, A, struct('verbose', {0, 1}), 'korvane:opts', ...
      'opts must be a 1x1 struct (got a 1x2 struct array)'
  'classes beyond uint8', img, A, with('classes', 1000), 'korvane:opts', ...
      'opts.classes must be ''spm'' or a class count from 1 to 256'
  'classes the model lacks', img, A, with('classes', 100), 'korvane:runtime', ...
      'fold 0 ('
  'tpm_t NaN', img, A, with('tpm_t', NaN), 'korvane:tpm_t', 'opts.tpm_t must be a finite number > 0 (got nan)'
  'tpm_t Inf', img, A, with('tpm_t', Inf), 'korvane:tpm_t', 'opts.tpm_t must be a finite number > 0 (got inf)'
  'NaN affine', img, nan(4), base, 'korvane:affine', 'affine holds a non-finite value'
  'Inf affine', img, [Inf 0 0 0; 0 1 0 0; 0 0 1 0], base, 'korvane:affine', 'affine holds a non-finite value'
  'zero affine', img, zeros(4), base, 'korvane:affine', 'affine''s last row must be [0 0 0 1]'
  'zero 3x4 affine', img, zeros(3, 4), base, 'korvane:affine', 'affine is singular: column 1 is zero'
  'zero column', img, col0, base, 'korvane:affine', 'affine is singular: column 2 is zero'
  'transposed', img, transposed, base, 'korvane:affine', ...
      'affine''s last row must be [0 0 0 1] (got [-90 -126 -72 1]); it looks transposed: pass its transpose (affine'')'
  'spacing far too fine', img, A, with('spacing', 1e-30), 'korvane:spacing', 'opts.spacing = 1e-30 mm resamples'
  'spacing far too coarse', img, A, with('spacing', 1e30), 'korvane:spacing', 'opts.spacing = 1e+30 mm resamples'
  'no voxels', zeros(0, 5, 5), A, base, 'korvane:img', 'img has no voxels'
};
for i = 1:rows(cases)
  [what, im, aff, o, id, message] = cases{i, :};
  try
    korvane(im, aff, bands, o);
    error('test:fail', '%s: no error', what);
  catch err
    assert(strcmp(err.identifier, id), '%s: got %s (%s)', what, err.identifier, err.message);
    got = regexprep(err.message, '^korvane: ', '');
    assert(strncmp(got, message, numel(message)), '%s: got [%s]', what, got);
  end
end

% A large image refused for its grid is refused before any copy of it: the
% float copy of a 1 GiB uint8 array killed the host in a 3 GiB cgroup.
peak_kib = @() str2double(regexp(fileread('/proc/self/status'), 'VmHWM:\s*(\d+)', 'tokens', 'once'){1});
large = zeros(640, 640, 640, 'uint8');
large(1) = 1;
before = peak_kib();
try
  korvane(large, A, bands, with('spacing', 1e-3));
  error('test:fail', 'a grid beyond the limit ran');
catch err
  assert(strcmp(err.identifier, 'korvane:spacing'), '%s (%s)', err.identifier, err.message);
end
grew_mib = (peak_kib() - before) / 1024;
assert(grew_mib < 200, 'the refused call grew the peak by %.0f MiB (the image is 250 MiB)', grew_mib);
clear large;

% Blank images: background everywhere, no model run, one warning.
verbose = with('verbose', true);
blanks = {zeros(9, 10, 8), nan(9, 10, 8), 7 * ones(9, 10, 8)};
for i = 1:numel(blanks)
  text = evalc('labels = korvane(blanks{i}, A, bands, verbose);');
  assert(isequal(labels, zeros(9, 10, 8, 'uint8')));
  assert(~isempty(strfind(text, '[warn]     the image ')) && isempty(strfind(text, '[tile]')), text);
  spm = korvane(blanks{i}, A, bands, setfield(base, 'classes', 'spm'));
  assert(all(spm(:) == 5));
end

% Values of the wrong kind. A text in a numeric option was read as its
% character codes (spacing '3' ran at 51 mm, thread '4' gave 52 threads,
% 'false' and 'off' turned a setting on); a cell, a struct or a function
% handle gave the host's own words. Every numeric option, every text.
numeric = {'thread', 'spacing', 'verbose', 'cudnn_max_workspace', 'gpu_mem_limit', 'gpu_platform', ...
           'mnn_fp16', 'mnn_buffer', 'arena', 'lowmem', 'tpm', 'upsample', 'tpm_t', 'max_memory'};
texts = {'3', '0', '4', 'no', 'false', 'off', 'true'};
for k = 1:numel(numeric)
  for t = 1:numel(texts)
    expect_error(@() korvane(img, A, bands, with(numeric{k}, texts{t})), 'korvane:type', ...
                 sprintf('opts.%s must be a number (got the text ''%s'')', numeric{k}, texts{t}));
  end
end
% {key, what it must be}: every option of the opts struct.
every = [cellfun(@(k) {k, 'a number'}, numeric, 'UniformOutput', false), ...
         {{'compute', 'a char array'}, {'trt_cache', 'a char array'}, {'cudnn_algo', 'a char array'}, ...
          {'classes', 'a char array or a number'}, {'arena_extend', 'a char array or a number'}, ...
          {'gpu', 'a char array or a number'}, {'patch', 'a [pz, py, px] double vector'}}];
others = {{{4}, 'a cell array'}, {struct('n', 4), 'a struct'}, {@sin, 'a function handle'}};
for k = 1:numel(every)
  [key, wanted] = every{k}{:};
  for o = 1:numel(others)
    [value, given] = others{o}{:};
    expect_error(@() korvane(img, A, bands, setfield(base, key, value)), 'korvane:type', ...
                 sprintf('opts.%s must be %s (got %s)', key, wanted, given));
  end
end
% Values of the right kind that name nothing real.
wrong_values = {
  'compute', 'gpu', 'korvane:opts', 'opts.compute must be ''auto'', ''cpu'' or ''cuda'' (got ''gpu'')'
  'compute', 'CPU', 'korvane:opts', 'opts.compute must be ''auto'', ''cpu'' or ''cuda'' (got ''CPU'')'
  'compute', 5, 'korvane:type', 'opts.compute must be a char array (got a number)'
  'gpu', 'a', 'korvane:opts', 'opts.gpu must be a device number N or platform:device P:N (got ''a'')'
  'gpu', '1:', 'korvane:opts', 'opts.gpu must be a device number N or platform:device P:N (got ''1:'')'
  'thread', 1e10, 'korvane:opts', 'opts.thread must be a thread count of at most 4096 (0 or less: automatic; got 1e+10)'
  'classes', 17.5, 'korvane:opts', 'opts.classes must be ''spm'' or a class count from 1 to 256 (labels are uint8; got 17.5)'
  'classes', NaN, 'korvane:opts', 'opts.classes must be ''spm'' or a class count from 1 to 256 (labels are uint8; got nan)'
};
for i = 1:rows(wrong_values)
  [key, value, id, message] = wrong_values{i, :};
  expect_error(@() korvane(img, A, bands, setfield(base, key, value)), id, message);
end
% Logicals are numbers: true and false set a flag as 1 and 0 do.
assert(isequal(korvane(img, A, bands, with('tpm', false)), korvane(img, A, bands, base)));

% Unknown fields and a complex image run, with a warning that names them.
text = evalc('labels = korvane(img, A, bands, setfield(base, ''spacnig'', 2));');
assert(isequal(labels, korvane(img, A, bands, base)));
assert(~isempty(strfind(text, ...
  '[warn]     opts.spacnig is not an option and is ignored; the closest option is opts.spacing')), text);
text = evalc('labels = korvane(complex(img, img), A, bands, base);');
assert(isequal(labels, korvane(img, A, bands, base)));
assert(~isempty(strfind(text, '[warn]     img is complex: only its real part is segmented')), text);

% Input checks are warnings of the call, as korvane-seg prints them: thick
% slices (1 x 1 x 5 mm) here; the labels are those of the same call without
% them (korvane-seg --bids turns the lines off and flags the image instead).
thick = test_image([40 40 8], 5);
T = diag([1 1 5 1]);
text = evalc('labels = korvane(thick, T, bands, with(''verbose'', true));');
assert(~isempty(strfind(text, ['[warn]     voxels of 1.00 x 1.00 x 5.00 mm: the largest edge is 5.0 times ' ...
  'the smallest (above 3) or above 4 mm; the networks were not made for such an image: look at the labels ' ...
  'before using them'])), text);
assert(~isempty(strfind(text, '[warn]     the non-zero field of view is 37 x 36 x 30 mm')), text);
assert(isequal(labels, korvane(thick, T, bands, base)));

% Sparse arrays hold only their non-zeros: every host function refuses them
% before reading (a sparse volume once crashed the host, and an all-zero
% one wrote heap bytes into a file). Zero extents write no file.
out = [tempname() '.nii.gz'];
refusals = {
  'sparse image', @() korvane(sparse(eye(9)), A, bands, base), 'korvane:img', ...
      'img must be a full array, not sparse (convert it with full(img))'
  'sparse affine', @() korvane(img, sparse(A), bands, base), 'korvane:affine', ...
      'affine must be a full array, not sparse (convert it with full(affine))'
  'sparse patch', @() korvane(img, A, bands, with('patch', sparse([8 0 8]))), 'korvane:opts', ...
      'opts.patch must be a full array, not sparse (convert it with full(opts.patch))'
  'sparse spacing', @() korvane(img, A, bands, with('spacing', sparse(0))), 'korvane:opts', ...
      'opts.spacing must be a full array, not sparse (convert it with full(opts.spacing))'
  'write a large sparse volume', @() korvane_write(out, sparse(30000, 30000), A), 'korvane_write:vol', ...
      'vol must be a full array, not sparse (convert it with full(vol))'
  'write an all-zero sparse volume', @() korvane_write(out, sparse(300, 300), A), 'korvane_write:vol', ...
      'vol must be a full array, not sparse (convert it with full(vol))'
  'write with a sparse affine', @() korvane_write(out, img, sparse(A)), 'korvane_write:affine', ...
      'affine must be a full array, not sparse (convert it with full(affine))'
  'write a zero extent', @() korvane_write(out, zeros(4, 0, 3), A), 'korvane_write:vol', ...
      'vol is 4x0x3: it has no voxels'
  'read a sparse volume number', @() korvane_read(out, sparse(1)), 'korvane_read:volume', ...
      'volume must be a full array, not sparse (convert it with full(volume))'
};
for i = 1:rows(refusals)
  [what, fn, id, message] = refusals{i, :};
  try
    fn();
    error('test:fail', '%s: no error', what);
  catch err
    assert(strcmp(err.identifier, id), '%s: got %s (%s)', what, err.identifier, err.message);
    got = regexprep(err.message, '^korvane(_write|_read)?: ', '');
    assert(strcmp(got, message), '%s: got [%s]', what, got);
  end
end
assert(~exist(out, 'file'), 'a refused write left a file');

% A write that fails on a full disk keeps the file it was to replace, and
% says why. Needs a small tmpfs of its own: root only.
disk = tempname();
mkdir(disk);
if system(sprintf('mount -t tmpfs -o size=256k tmpfs %s 2>/dev/null', disk)) == 0
  target = fullfile(disk, 'old.nii');
  korvane_write(target, zeros(20, 20, 20, 'uint8'), A);
  before = fileread(target);
  try
    korvane_write(target, rand(64, 64, 64), A);
    error('test:fail', 'a write to a full disk succeeded');
  catch err
    assert(strcmp(err.identifier, 'korvane_write:file'), err.identifier);
    assert(~isempty(strfind(err.message, target)) && ~isempty(strfind(err.message, 'No space left on device')), ...
           err.message);
  end
  assert(strcmp(fileread(target), before), 'the old file was damaged');
  listing = dir(disk);
  assert(numel(listing) == 3, 'a temporary stayed behind');  % ., .. and old.nii
  system(sprintf('umount %s', disk));
else
  disp('hostile_input_test: full-disk write skipped (needs root to mount a tmpfs)');
end
rmdir(disk);

disp('hostile_input_test: passed');
