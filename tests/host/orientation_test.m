% Labels come back in the host's own layout for every axis permutation and
% sign of the array and its affine, equal to labels computed here.
models = getenv('KORVANE_HOST_MODELS');
bands = fullfile(models, 'bands18.onnx');
opts = struct('spacing', 1, 'patch', [4 4 4], 'verbose', false, 'compute', 'cpu');
base = test_image([11 9 7], 1);
perms_list = perms(1:3);
checked = 0;
for p = 1:rows(perms_list)
  order = perms_list(p, :);
  for signs = 0:7
    flips = bitand(signs, [1 2 4]) > 0;
    A = permute(base, order);
    affine = zeros(4, 4);
    affine(4, 4) = 1;
    affine(1:3, 4) = [10; -20; 30];
    for a = 1:3
      % Source axis a runs along world axis order(a), against it when flipped.
      affine(order(a), a) = 1 - 2 * flips(a);
      if flips(a)
        A = flip(A, a);
      end
    end
    [want, sure] = expected_labels(A);
    got = korvane(A, affine, bands, opts);
    assert(isa(got, 'uint8') && isequal(size(got), size(A)), 'shape or class');
    bad = find(sure & got ~= want);
    assert(isempty(bad), sprintf('order %s flips %s: %d labels differ', mat2str(order), mat2str(flips), numel(bad)));
    assert(nnz(sure) > 0.95 * numel(A));
    checked += 1;
  end
end
assert(checked == 48);

% A spacing other than the image's own on a smooth image: the same grid
% comes back, background stays 0, and most labels agree.
[x, y, z] = ndgrid(1:11, 1:9, 1:7);
A = zeros(11, 9, 7);
A(2:end-2, 3:end-2, 2:end-1) = 10 + x(2:end-2, 3:end-2, 2:end-1) + 2 * y(2:end-2, 3:end-2, 2:end-1) + 3 * z(2:end-2, 3:end-2, 2:end-1);
affine = [0 0 -1 5; 1 0 0 0; 0 1 0 0; 0 0 0 1];
opts.spacing = 0.6;
got = korvane(A, affine, bands, opts);
want = expected_labels(A);
assert(isequal(size(got), size(A)) && isa(got, 'uint8'));
inside = A ~= 0;
assert(all(got(~inside) == 0), 'background outside the box');
agree = mean(abs(double(got(inside)) - double(want(inside))) <= 1);
assert(agree > 0.9, sprintf('only %.2f of the labels agree after resampling', agree));
disp('orientation_test: passed');
