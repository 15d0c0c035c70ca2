% Labels come back in the host's own layout for every axis permutation and
% sign of the array and its affine. The model sees direction (gradient7:
% the steepest ascent along the canonical axes), so a pipeline that did not
% bring the image into the canonical orientation, or brought the labels
% back wrongly, fails; the expectation is computed here on the canonical
% image and carried to each layout.
models = getenv('KORVANE_HOST_MODELS');
gradient = fullfile(models, 'gradient7.onnx');
opts = struct('spacing', 1, 'patch', [16 16 16], 'verbose', false, 'compute', 'cpu', 'classes', 7);
base = test_image([11 9 7], 1);  % canonical: axis 1 along world x, 2 along y, 3 along z
[want_base, sure_base] = gradient_labels(base);
assert(numel(unique(want_base(sure_base))) == 7, 'every direction occurs');
perms_list = perms(1:3);
checked = 0;
for p = 1:rows(perms_list)
  order = perms_list(p, :);
  for signs = 0:7
    flips = bitand(signs, [1 2 4]) > 0;
    A = permute(base, order);
    want = permute(want_base, order);
    sure = permute(sure_base, order);
    affine = zeros(4, 4);
    affine(4, 4) = 1;
    affine(1:3, 4) = [10; -20; 30];
    for a = 1:3
      % Source axis a runs along world axis order(a), against it when flipped.
      affine(order(a), a) = 1 - 2 * flips(a);
      if flips(a)
        A = flip(A, a);
        want = flip(want, a);
        sure = flip(sure, a);
      end
    end
    got = korvane(A, affine, gradient, opts);
    assert(isa(got, 'uint8') && isequal(size(got), size(A)), 'shape or class');
    bad = find(sure & got ~= want);
    assert(isempty(bad), sprintf('order %s flips %s: %d labels differ', mat2str(order), mat2str(flips), numel(bad)));
    assert(nnz(sure) > 0.95 * numel(A));
    checked += 1;
  end
end
assert(checked == 48);

% Voxel sizes that differ per axis, on a permuted and flipped affine: the
% spacing of each canonical axis must come from its own column. The image
% rises 3, 2 and 2.5 per mm along world x, y, z; resampled to 1 mm, x is the
% steepest (label 1). Any axis given another axis's voxel size changes the
% per-voxel slopes enough that another direction wins.
n = [12 8 6];
s = [1 2 3];
[i, j, k] = ndgrid(0:n(1) - 1, 0:n(2) - 1, 0:n(3) - 1);
canonical = 100 + 3 * s(1) * i + 2 * s(2) * j + 2.5 * s(3) * k;
order = [3 1 2];
flips = [true false true];
A = permute(canonical, order);
affine = eye(4);
affine(1:3, 1:3) = 0;
for a = 1:3
  affine(order(a), a) = s(order(a)) * (1 - 2 * flips(a));
  if flips(a)
    A = flip(A, a);
  end
end
opts.patch = [32 32 32];
got = korvane(A, affine, gradient, opts);
inner = got(3:end-2, 3:end-2, 3:end-2);
assert(all(inner(:) == 1), sprintf('%d of %d interior labels are not +x', nnz(inner ~= 1), numel(inner)));
disp('orientation_test: passed');
