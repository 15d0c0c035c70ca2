% Labels, the SPM mapping, ties, probability maps, upsampled mode and the
% second output, against values computed here.
models = getenv('KORVANE_HOST_MODELS');
bands = fullfile(models, 'bands18.onnx');
base = struct('spacing', 1, 'patch', [4 4 4], 'verbose', false, 'compute', 'cpu');
img = test_image([10 12 9], 7);
A = [-1 0 0 20; 0 1 0 -3; 0 0 1 4; 0 0 0 1];   % LAS-like first axis

% 18 classes: 0..17 inside, 0 outside.
[want, sure] = expected_labels(img);
got = korvane(img, A, bands, base);
assert(all(got(sure) == want(sure)));
assert(all(got(img == 0 & want == 0) == 0));
assert(max(got(:)) <= 17 && numel(unique(got(:))) > 5);

% Six SPM classes, expected from the class legend rather than from a copy
% of the mapping table: model class 1 is grey matter (0), 2 white matter
% (1), 3 CSF (2), 13 bone (3), 14 soft tissue (4), and background (class 0,
% and everything outside the box) is 5. legend18 makes class c win clearly
% where the normalised intensity is near -2 + c/4.
legend = [1 0; 2 1; 3 2; 13 3; 14 4];
opts = base; opts.classes = 'spm';
rand('seed', 11);
wide = 100 + 50 * (2 * rand(20, 20, 20) - 1) .^ 3;  % normalised intensities reach beyond +-2
got = korvane(wide, eye(4), fullfile(models, 'legend18.onnx'), opts);
[z, box] = normalised(wide);
inner = got(box{1}, box{2}, box{3});
for r = 1:rows(legend)
  near = abs(z - (-2 + legend(r, 1) / 4)) < 0.03;
  assert(nnz(near) > 0, sprintf('no voxel near class %d', legend(r, 1)));
  assert(all(inner(near) == legend(r, 2)), sprintf('class %d is not tissue %d', legend(r, 1), legend(r, 2)));
end
outside = true(size(wide)); outside(box{1}, box{2}, box{3}) = false;
assert(all(got(outside) == 5) && max(got(:)) <= 5);

% Ties go to the lower class: classes 3 and 4 score the same everywhere.
got = korvane(img, A, fullfile(models, 'tie18.onnx'), base);
[~, box] = normalised(img);
inner = got(box{1}, box{2}, box{3});
assert(all(inner(:) == 3));
outside = true(size(img)); outside(box{1}, box{2}, box{3}) = false;
assert(all(got(outside) == 0));

% Probability maps: softmax with temperature, 1 for background outside.
for t = [1 2]
  opts = base; opts.tpm = true; opts.tpm_t = t;
  P = korvane(img, A, bands, opts);
  assert(isa(P, 'single') && isequal(size(P), [size(img) 18]));
  [z, box] = normalised(img);
  s = band_scores(z) / t;
  e = exp(s - max(s, [], 2));
  e = e ./ sum(e, 2);
  inside = reshape(P(box{1}, box{2}, box{3}, :), [], 18);
  assert(max(abs(inside(:) - e(:))) < 1e-4, 'maps differ from the softmax');
  assert(max(abs(sum(inside, 2) - 1)) < 1e-5);
  out = reshape(P, [], 18);
  mask = outside(:);
  assert(all(out(mask, 1) == 1) && all(all(out(mask, 2:end) == 0)));
  [~, arg] = max(P, [], 4);
  lab = korvane(img, A, bands, base);
  ins = ~outside;
  [~, sure] = expected_labels(img);
  assert(all(uint8(arg(ins & sure) - 1) == lab(ins & sure)), 'tpm_t must not change labels');
  maps{t} = P;
end
assert(max(abs(maps{1}(:) - maps{2}(:))) > 1e-3, 'tpm_t changes the maps');

% SPM probability maps: six maps, bins of the softmax, 5 is background.
opts = base; opts.tpm = true; opts.classes = 'spm';
P = korvane(img, A, bands, opts);
assert(isequal(size(P), [size(img) 6]));
assert(all(P(1, 1, 1, :)(:)' == [0 0 0 0 0 1]));
assert(max(abs(sum(P, 4)(:) - 1)) < 1e-5);

% A native-mode call asking for two outputs gets only the first.
try
  [L, extra] = korvane(img, A, bands, base);
  error('test:fail', 'a second output appeared in native mode');
catch err
  assert(~strcmp(err.identifier, 'test:fail'), err.message);
end

% Upsampled mode: output grid F, box placement and the affine R'.
sp = [1.2 0.8 1.0];   % voxel sizes of source axes i, j, k
A2 = diag([sp 1]); A2(1:3, 4) = [-40; 12; 7];
t = 0.75;
opts = base; opts.upsample = true; opts.spacing = t;
[U, R2] = korvane(img, A2, bands, opts);
D = size(img);                                 % host (x, y, z) = canonical (x, y, z) here
F = round(D .* sp / t);
assert(isequal(size(U), F), sprintf('F %s, expected %s', mat2str(size(U)), mat2str(F)));
% Where do the new voxel centres land? Voxel i of the new grid covers
% [i*t, (i+1)*t) mm from the old grid's outer edge at old index -0.5.
for a = 1:3
  f = t / sp(a);
  centre_old_index = (0 + 0.5) * f - 0.5;      % first new voxel in old index units
  want_origin(a) = A2(a, 4) + centre_old_index * sp(a);
end
assert(max(abs(R2(1:3, 4)' - want_origin)) < 1e-4, 'origin of the upsampled grid');
assert(max(max(abs(R2(1:3, 1:3) - t * eye(3)))) < 1e-6);
assert(isequal(R2(4, :), [0 0 0 1]) && isa(R2, 'double'));
% The box: the non-zero block starts at (1, 2, 1) (0-based) in the source grid.
[~, box] = normalised(img);
lo = [box{1}(1) box{2}(1) box{3}(1)] - 1;
lo_up = round(lo .* sp / t);
nonbg = find(U ~= 0);
[i1, i2, i3] = ind2sub(size(U), nonbg);
assert(min(i1) - 1 >= lo_up(1) && min(i2) - 1 >= lo_up(2) && min(i3) - 1 >= lo_up(3));
assert(U(1, 1, 1) == 0);
% One output requested: no affine.
U1 = korvane(img, A2, bands, opts);
assert(isequal(U1, U));
% Upsampled probability maps: bg map 1 outside the box, sums 1.
opts.tpm = true;
PU = korvane(img, A2, bands, opts);
assert(isequal(size(PU), [F 18]));
assert(max(abs(sum(PU, 4)(:) - 1)) < 1e-5);

% The spacing the model declares (bands18_1_5mm.onnx: spacing_mm 1.5) is
% the inference spacing unless opts.spacing is given: a 10 x 12 x 9 image
% of 1 mm voxels becomes 7 x 8 x 6 voxels of 1.5 mm, coarser than the
% input, which a warning says even without verbose.
declaring = fullfile(models, 'bands18_1_5mm.onnx');
opts = rmfield(base, 'spacing'); opts.upsample = true;
text = evalc('[U, R2] = korvane(img, eye(4), declaring, opts);');
assert(isequal(size(U), [7 8 6]) && max(max(abs(R2(1:3, 1:3) - 1.5 * eye(3)))) < 1e-6, 'the declared spacing');
assert(~isempty(strfind(text, ['[warn]     upsampling to 1.5 mm gives a grid coarser than the input''s ' ...
                               'voxels of 1 x 1 x 1 mm'])), text);
opts.spacing = 1;
text = evalc('[U, R2] = korvane(img, eye(4), declaring, opts);');
assert(isequal(size(U), size(img)) && max(max(abs(R2(1:3, 1:3) - eye(3)))) < 1e-6, 'a given spacing wins');
assert(isempty(strfind(text, 'coarser')), text);  % the input's own voxel size
disp('outputs_test: passed');
