% The bias-corrected image as the third output, in the real host: Colin27's
% brain times a smooth field made here (the oracle) comes back with the
% field divided out, in img's own grid and voxel order, while the labels
% and the second output mean what they meant; models without a bias field
% refuse the request.
shipped = getenv('KORVANE_SHIPPED');
models = {fullfile(shipped, 'korvane_fold0.onnx'), fullfile(shipped, 'korvane_fold1.onnx')};
[img, A] = korvane_read(getenv('KORVANE_BRAIN'));
img = double(img);
n = size(img);
[i, j, k] = ndgrid(linspace(-1, 1, n(1)), linspace(-1, 1, n(2)), linspace(-1, 1, n(3)));
biased = img .* (1 + 0.35 * i - 0.2 * j + 0.15 * k .^ 2);
% A thread count and a budget of their own: the defaults follow the
% machine's free memory (below 14 GB free the count is capped at 8), and
% on a loaded machine two calls could run at other counts or tiles, whose
% labels may differ in a voxel or two.
opts = struct('compute', 'cpu', 'verbose', false, 'thread', 2, 'max_memory', 16384);

[labels, R, corrected] = korvane(biased, A, models, opts);
assert(isequal(labels, korvane(biased, A, models, opts)), 'the third output changed the labels');
assert(isequal(R, double(A)), 'R is not the affine of the labels'' grid, the input''s');
assert(strcmp(class(corrected), 'single') && isequal(size(corrected), n));
assert(all(corrected(biased == 0) == 0), 'a zero of the input is not zero');
assert(all(isfinite(corrected(:))) && all(corrected(:) >= 0));

% White matter of the unbiased image's own labels, its border left out.
wm = labels == 2;
wm = wm & circshift(wm, 1, 1) & circshift(wm, -1, 1) & circshift(wm, 1, 2) & circshift(wm, -1, 2);
cv = @(x) std(double(x(wm))) / mean(double(x(wm)));
assert(cv(biased) > 0.1, 'the made field is too weak to test');
assert(cv(corrected) < 0.5 * cv(biased), sprintf('cv %.3f of the corrected image, %.3f biased', cv(corrected), cv(biased)));
assert(cv(corrected) < 1.25 * cv(img), sprintf('cv %.3f of the corrected image, %.3f unbiased', cv(corrected), cv(img)));
brain = labels >= 1 & labels <= 3;
ratio = mean(double(corrected(brain))) / mean(biased(brain));
assert(abs(ratio - 1) < 0.01, sprintf('the mean over the brain moved by a factor %.4f', ratio));

% The first axis flipped, with the affine that says so: the same image in
% another voxel order gives the same corrected image in that order.
F = double(A); F(1:3, 4) = F(1:3, 4) + F(1:3, 1) * (n(1) - 1); F(1:3, 1) = -F(1:3, 1);
[~, ~, flipped] = korvane(flip(biased, 1), F, models, opts);
assert(max(abs(flip(flipped, 1)(:) - corrected(:))) <= 1e-3 * max(corrected(:)), 'flipped input, other image');

% Models that fit no bias field: the request is refused, a plain call runs.
bands = fullfile(getenv('KORVANE_HOST_MODELS'), 'bands18.onnx');
try
  [~, ~, corrected] = korvane(biased, A, bands, opts);
  err = [];
catch err
end
assert(~isempty(err), 'the third output of models without a bias field was given');
assert(strcmp(err.identifier, 'korvane:models'), err.identifier);
assert(strcmp(err.message, ['korvane: a bias-corrected image needs models that estimate a bias field, and these declare none (their ONNX ' ...
              'metadata entry intensity_refinement has no bias_mm=B passes=P with P of 2 or more); ask for it only ' ...
              'with such models, such as the shipped ones']), err.message);
assert(isequal(size(korvane(biased, A, bands, opts)), n));
disp('bias_corrected_test passed');
