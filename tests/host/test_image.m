function img = test_image(sz, seed)
  % A random image of integer intensities 1..100 inside a zero border, so
  % that the crop box is smaller than the grid on every axis.
  rand('seed', seed);
  img = zeros(sz);
  inner = round(1 + 99 * rand(sz - [3 4 2]));
  img(2:end-2, 3:end-2, 2:end-1) = inner;
end
