% Model resolution, image classes, masked images, option checks, the banner
% and the presets, through the real host.
models = getenv('KORVANE_HOST_MODELS');
bands = fullfile(models, 'bands18.onnx');
base = struct('spacing', 1, 'patch', [8 8 8], 'verbose', false, 'compute', 'cpu');
img = test_image([9 10 8], 3);
A = eye(4);
ref = korvane(img, A, bands, base);

% Every supported class gives the labels of double.
for cls = {'single', 'int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32'}
  got = korvane(cast(img, cls{1}), A, bands, base);
  assert(isequal(got, ref), ['labels differ for class ' cls{1}]);
end
% int64 and logical are refused after the banner.
verbose = base; verbose.verbose = true;
for bad = {int64(img), img > 50}
  text = evalc('try; korvane(bad{1}, A, bands, verbose); err = []; catch err; end');
  assert(~isempty(err) && strcmp(err.identifier, 'korvane:dtype'));
  assert(strcmp(err.message, 'korvane: img dtype not supported (try double, single, int16, etc.)'), err.message);
  assert(~isempty(strfind(text, '[korvane]  v0.2.0  device=cpu')), text);
end

% A NaN background gives the labels of a zero background.
masked = img; masked(img == 0) = NaN;
assert(isequal(korvane(masked, A, bands, base), ref));
masked(1) = Inf;
assert(isequal(korvane(masked, A, bands, base), ref));

% Options that would hang or crash the stages are refused with clear errors.
o = base; o.patch = [0 0 0];
try, korvane(img, A, bands, o); error('test:fail', 'no error'); catch err
  assert(strcmp(err.identifier, 'korvane:patch') && ~isempty(strfind(err.message, 'opts.patch')), err.message);
end
for s = [0, -1, NaN, Inf]
  o = base; o.spacing = s;
  try, korvane(img, A, bands, o); error('test:fail', 'no error'); catch err
    assert(strcmp(err.identifier, 'korvane:spacing') && ~isempty(strfind(err.message, 'opts.spacing')), err.message);
  end
end

% models = [] resolves the default name through the cache.
cache = tempname(); mkdir(cache);
copyfile(bands, fullfile(cache, 'fold_0_fp16.onnx'));
setenv('KORVANE_CACHE_DIR', cache);
text = evalc('got = korvane(img, A, [], verbose);');
assert(isequal(got, ref));
assert(~isempty(strfind(text, ['[weights]  cached: ' fullfile(cache, 'fold_0_fp16.onnx')])), text);
assert(isequal(korvane(img, A, {'fold_0_fp16.onnx', bands}, base), ref));

% A 17-class model against the default 18 classes: the driver's message.
m17 = fullfile(models, 'bands17.onnx');
try, korvane(img, A, m17, base); error('test:fail', 'no error'); catch err
  want = ['korvane: fold 0 (' m17 ') declares num_classes=17 but caller passed num_classes=18'];
  assert(strcmp(err.identifier, 'korvane:runtime') && strcmp(err.message, want), err.message);
end
o = base; o.classes = 17;
assert(all(korvane(img, A, m17, o)(:) <= 16));

% An all-zero image is processed whole.
z = korvane(zeros(9, 10, 8), A, bands, base);
assert(isequal(size(z), [9 10 8]));

% Banner, presets and hint. A fake nvidia-smi first on PATH reports a GPU
% with 6000 MiB free: the GPU preset applies, auto falls back to the CPU.
bin = tempname(); mkdir(bin);
fid = fopen(fullfile(bin, 'nvidia-smi'), 'w'); fprintf(fid, '#!/bin/sh\necho 6000\necho 40000\n'); fclose(fid);
system(['chmod +x ' fullfile(bin, 'nvidia-smi')]);
old_path = getenv('PATH');
setenv('PATH', [bin ':' old_path]);
o = verbose; o.compute = 'auto';
text = evalc('korvane(img, A, bands, o);');
% The host preset (no CPU arena) also applies when this machine has less
% than 14 GiB available at the moment; the count's note says what set it.
assert(~isempty(regexp(text, '\[korvane\]  v0\.2\.0  device=auto  threads=\d+ \((auto|CPU set|cgroup quota)\)(  no-arena)?\n', 'once')), text);
assert(~isempty(strfind(text, '[hint]     lowmem preset applied (memory-tight host detected)')), text);
% The probe is one line, said once in the session: the second auto call
% below has none.
assert(numel(strfind(text, '[cuda]')) == 1, text);
assert(~isempty(regexp(text, '\[cuda\]     unavailable \(.*\); using CPU', 'once')), text);
o.lowmem = true; o.tpm = true; o.thread = 2;
text = evalc('korvane(img, A, bands, o);');
assert(isempty(strfind(text, '[cuda]')), text);
assert(~isempty(strfind(text, '[korvane]  v0.2.0  device=auto  threads=2  tpm  no-arena  lowmem')), text);
assert(~isempty(strfind(text, '[hint]     lowmem preset applied (opts.lowmem=true)')), text);
setenv('PATH', old_path);
o = verbose; o.verbose = false;
% Quiet leaves the warnings only: those of the input checks, since a 9 mm
% box of noise is no head.
text = evalc('korvane(img, A, bands, o);');
assert(~isempty(strfind(text, 'too small for a whole brain')), text);
assert(isempty(regexprep(text, '\[warn\]     [^\n]*; the networks were not made for such an image: look at the labels before using them\n', '')), text);
disp('pipeline_test: passed');
