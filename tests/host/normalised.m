function [z, box] = normalised(img)
  % The image as the module sees it before inference, computed here
  % independently in the host's own layout: non-finite voxels become 0, the
  % box of non-zero voxels is cut out (the full array when all are zero),
  % and its voxels are z-scored with statistics in double precision applied
  % in single precision. box is {range1, range2, range3}.
  img = double(img);
  img(~isfinite(img)) = 0;
  nz = img ~= 0;
  box = cell(1, 3);
  for a = 1:3
    other = setdiff(1:3, a);
    along = any(any(permute(nz, [a other]), 3), 2);
    idx = find(along);
    if isempty(idx)
      box{a} = 1:size(img, a);
    else
      box{a} = idx(1):idx(end);
    end
  end
  if ~any(nz(:))
    box = {1:size(img, 1), 1:size(img, 2), 1:size(img, 3)};
  end
  v = img(box{1}, box{2}, box{3});
  n = numel(v);
  mu = sum(v(:)) / n;
  var = sum(v(:) .^ 2) / n - mu ^ 2;
  if var < 0, sd = 1e-8; else sd = max(sqrt(var), 1e-8); end
  z = (single(v) - single(mu)) / single(sd);
end
