% The memory budget in the real host: a budget no tile fits stops the call
% with korvane:memory before any work, the host survives and the next call
% in the same session runs; the probe's line names what the process may use.
models = getenv('KORVANE_HOST_MODELS');
bands = fullfile(models, 'bands18.onnx');
cache = tempname();
setenv('KORVANE_CACHE_DIR', cache);
cleanup = onCleanup(@() confirm_recursive_rmdir(false) || rmdir(cache, 's'));
[img, A] = korvane_read('/usr/share/mricron/templates/ch2bet.nii.gz');
base = struct('spacing', 2, 'verbose', true, 'compute', 'cpu', 'thread', 2);

tight = base; tight.max_memory = 64;
text = evalc('try; korvane(img, A, bands, tight); err = []; catch err; end');
assert(~isempty(err), 'a 64 MiB budget was accepted');
assert(strcmp(err.identifier, 'korvane:memory'), err.identifier);
assert(~isempty(regexp(err.message, ['^korvane: the call needs (about|more than) [0-9.]+ [GM]B.*, more than its ' ...
                                     'memory budget of 64 MB; raise opts.max_memory'], 'once')), err.message);
assert(~isempty(regexp(text, '\[memory\] +this process may use [0-9.]+ GB: MemAvailable [0-9.]+ GB, .*budget 64 MB, given', 'once')), text);
assert(isempty(strfind(text, '[infer]')), text);

% The host survives: the same session segments with an ample budget, and
% gets the labels of a call that leaves the budget to the probe.
ample = base; ample.max_memory = 16384;
labels = korvane(img, A, bands, ample);
assert(isequal(labels, korvane(img, A, bands, base)));
assert(any(labels(:) > 0));

% {value, identifier, message}
bad = {
  0, 'korvane:opts', 'opts.max_memory must be a number of MiB, 1 or more'
  NaN, 'korvane:opts', 'opts.max_memory must be a number of MiB, 1 or more'
  -5, 'korvane:opts', 'opts.max_memory must be a number of MiB, 1 or more'
};
for i = 1:rows(bad)
  opts = base; opts.max_memory = bad{i, 1};
  expect_error(@() korvane(img, A, bands, opts), bad{i, 2}, bad{i, 3});
end
disp('memory_test passed');
