% The module in the real host: calling forms, the error catalogue, the
% environment it sets and the console lines it prints.
usage = sprintf(['Usage: labels = korvane(img, affine, models, [opts])\n' ...
                 '       backend = korvane(''backend'')\n' ...
                 'See `help korvane` for details.']);
img = zeros(4, 5, 6);
A = eye(4);

assert(strcmp(korvane('backend'), 'onnxruntime'));

% Argument counts and the backend query.
expect_error(@() korvane(), 'korvane:nrhs', usage);
expect_error(@() korvane('Backend'), 'korvane:nrhs', usage);
expect_error(@() korvane(5), 'korvane:nrhs', usage);
expect_error(@() korvane(img, A), 'korvane:nrhs', usage);

% Image, affine and models.
expect_error(@() korvane(zeros(4, 5), A, []), 'korvane:img', 'img must be a 3D array');
% A file name where the voxels belong.
expect_error(@() korvane('sub-01_T1w.nii.gz', A, []), 'korvane:img', ...
             'img must be a 3D array; to segment a file, read it first: [img, affine] = korvane_read(path)');
expect_error(@() korvane(zeros(4, 5, 6, 2), A, []), 'korvane:img', 'img must be a 3D array');
expect_error(@() korvane(img, complex(A, A), []), 'korvane:affine', 'affine must be real');
expect_error(@() korvane(img, zeros(4, 4, 2), []), 'korvane:affine', 'affine must be a 2D matrix');
expect_error(@() korvane(img, zeros(2, 3), []), 'korvane:affine', 'affine must be 3x4 or 4x4 (got 2x3)');
expect_error(@() korvane(img, int32(A), []), 'korvane:affine', 'affine must be single or double');
expect_error(@() korvane(img, A, 5), 'korvane:models', 'models must be a char array, cellstr, or [] for default');
expect_error(@() korvane(img, A, {'a.onnx', 3}), 'korvane:type', 'expected a char array');

% Options.
expect_error(@() korvane(img, A, [], []), 'korvane:opts', 'opts must be a struct');
expect_error(@() korvane(img, A, [], struct('classes', 'Spm')), 'korvane:opts', ...
             'opts.classes string must be ''spm'' (got ''Spm'')');
expect_error(@() korvane(img, A, [], struct('patch', int32([128 128 96]))), 'korvane:patch', ...
             'opts.patch must be a [pz, py, px] double vector');
expect_error(@() korvane(img, A, [], struct('cudnn_algo', 'fast')), 'korvane:cudnn_algo', ...
             'opts.cudnn_algo must be ''default'' | ''heuristic'' | ''exhaustive''');
expect_error(@() korvane(img, A, [], struct('tpm_t', 0)), 'korvane:tpm_t', 'opts.tpm_t must be > 0');
expect_error(@() korvane(img, A, [], struct('compute', 1)), 'korvane:type', ...
             'opts.compute must be a char array (got a number)');
expect_error(@() korvane(img, A, [], struct('gpu', 'x')), 'korvane:opts', ...
             'opts.gpu must be a device number N or platform:device P:N (got ''x'')');

% The environment: CUDA_DEVICE_ORDER is set only when absent.
setenv('CUDA_DEVICE_ORDER', 'FASTEST_FIRST');
korvane('backend');
assert(strcmp(getenv('CUDA_DEVICE_ORDER'), 'FASTEST_FIRST'));
unsetenv('CUDA_DEVICE_ORDER');
korvane('backend');
assert(strcmp(getenv('CUDA_DEVICE_ORDER'), 'PCI_BUS_ID'));

% help korvane shows the usage lines and the options.
text = evalc('help korvane');
assert(~isempty(strfind(text, 'labels = korvane(img, affine, models, [opts])')));
assert(~isempty(strfind(text, 'backend = korvane(''backend'')')));
for key = {'compute', 'thread', 'spacing', 'classes', 'patch', 'tpm', 'tpm_t', 'upsample', ...
           'lowmem', 'arena', 'verbose', 'gpu', 'gpu_platform', 'gpu_mem_limit', ...
           'cudnn_max_workspace', 'cudnn_algo', 'arena_extend', 'trt_cache', 'mnn_fp16', 'mnn_buffer'}
  assert(~isempty(regexp(text, ['\<' key{1} '\>'], 'once')), ['help lacks ' key{1}]);
end

disp('gateway_host_test: passed');
