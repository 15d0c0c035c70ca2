function [labels, sure] = expected_labels(img)
  % Labels of the bands model for img in its own layout (argmax, 0 outside
  % the box). sure marks voxels whose decision is not within rounding of a
  % tie.
  [z, box] = normalised(img);
  s = band_scores(z);
  bg = 0;
  [top, idx] = max(s, [], 2);
  sorted = sort(s, 2, 'descend');
  margin = sorted(:, 1) - sorted(:, 2);
  labels = bg * ones(size(img), 'uint8');
  sure = true(size(img));
  inner = uint8(reshape(idx - 1, size(z)));
  labels(box{1}, box{2}, box{3}) = inner;
  sure(box{1}, box{2}, box{3}) = reshape(margin > 1e-4 * max(1, abs(top)), size(z));
end
