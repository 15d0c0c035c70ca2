function s = band_scores(z, n)
  % Scores of the bands test model for normalised intensities z (any
  % shape), as an array [numel(z), n] in single precision.
  if nargin < 2, n = 18; end
  m = single(-2 + (0:n-1) / 4);
  s = single(z(:)) * (2 * m) - m .^ 2;
end
