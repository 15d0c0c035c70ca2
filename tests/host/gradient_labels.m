function [labels, sure] = gradient_labels(img)
  % Labels of the gradient7 model for a canonical image (first index along
  % world x, then y, z), computed here: the normalised crop, zeros around
  % it (the tile's padding), central differences along each axis, and the
  % steepest ascent among 0, +x, +y, +z, -x, -y, -z. Outside the crop box 0.
  % sure marks voxels whose decision is not within rounding of a tie.
  [z, box] = normalised(img);
  p = zeros(size(z) + 2, 'single');
  p(2:end-1, 2:end-1, 2:end-1) = z;
  c = {2:size(p, 1) - 1, 2:size(p, 2) - 1, 2:size(p, 3) - 1};
  g = cell(1, 3);
  for a = 1:3
    up = c; down = c;
    up{a} = c{a} + 1;
    down{a} = c{a} - 1;
    g{a} = (p(up{:}) - p(down{:})) / 2;
  end
  s = [zeros(numel(z), 1, 'single'), g{1}(:), g{2}(:), g{3}(:), -g{1}(:), -g{2}(:), -g{3}(:)];
  [top, idx] = max(s, [], 2);
  sorted = sort(s, 2, 'descend');
  labels = zeros(size(img), 'uint8');
  sure = true(size(img));
  labels(box{1}, box{2}, box{3}) = reshape(uint8(idx - 1), size(z));
  sure(box{1}, box{2}, box{3}) = reshape(sorted(:, 1) - sorted(:, 2) > 1e-4 * max(1, abs(top)), size(z));
end
