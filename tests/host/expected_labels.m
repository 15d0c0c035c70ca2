function [labels, sure] = expected_labels(img, mode)
  % Labels of the bands model for img in its own layout; mode 'classes'
  % (argmax, 0 outside the box) or 'spm' (six-class bins, 5 outside).
  % sure marks voxels whose decision is not within rounding of a tie.
  if nargin < 2, mode = 'classes'; end
  [z, box] = normalised(img);
  s = band_scores(z);
  map = [5 0 1 2 2 0 0 0 0 0 0 0 0 3 4 3 4 0];
  if strcmp(mode, 'spm')
    e = exp(s - max(s, [], 2));
    bins = zeros(size(s, 1), 6, 'single');
    for c = 1:18
      bins(:, map(c) + 1) += e(:, c);
    end
    s = bins;
    bg = 5;
  else
    bg = 0;
  end
  [top, idx] = max(s, [], 2);
  sorted = sort(s, 2, 'descend');
  margin = sorted(:, 1) - sorted(:, 2);
  labels = bg * ones(size(img), 'uint8');
  sure = true(size(img));
  inner = uint8(reshape(idx - 1, size(z)));
  labels(box{1}, box{2}, box{3}) = inner;
  sure(box{1}, box{2}, box{3}) = reshape(margin > 1e-4 * max(1, abs(top)), size(z));
end
