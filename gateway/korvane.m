% KORVANE  Segment a brain MRI volume into tissue classes with an ensemble of ONNX networks.
%
% Usage: labels = korvane(img, affine, models, [opts])
%        [labels, R, corrected] = korvane(img, affine, models, [opts])
%        backend = korvane('backend')
%
%   img     3-D array (double, single, int8, uint8, int16, uint16, int32 or
%           uint32), first index fastest.
%   affine  3x4 or 4x4 voxel-to-world matrix (single or double) mapping
%           0-based voxel indices (i, j, k) to world millimetres (RAS).
%   models  ONNX model path or published weight name (char), a cellstr of
%           them (an ensemble, averaged), or [] for the default model
%           'fold_0_fp16.onnx'. Names that are not existing files are looked
%           up in the cache ($KORVANE_CACHE_DIR, else ~/.cache/korvane/models)
%           and downloaded with curl from $KORVANE_WEIGHTS_BASE_URL. With []
%           and no weights server set, when the default is not cached, the
%           tissue networks shipped in korvane's models/ folder are used
%           ($KORVANE_MODELS_DIR overrides where they are looked for).
%   opts    optional struct; every field is optional:
%     compute              'auto' (default), 'cpu', 'cuda'; 'tensorrt'/'trt'
%                          and 'coreml' are refused by this build
%     thread               worker threads, 0 = automatic
%     spacing              inference voxel size in mm (default: the spacing
%                          the models declare in their ONNX metadata entry
%                          spacing_mm when they all declare the same, else
%                          0.75)
%     classes              number of model classes (default 18), or 'spm' for
%                          the six SPM tissue classes
%     patch                tile size [pz py px] (default [256 256 192]), at
%                          most 1024 per axis; on images smaller than the
%                          patch it shrinks to the image, rounded up to the
%                          model's spatial_multiple (else 64)
%     tpm                  true: return probability maps (single, 4-D)
%     tpm_t                softmax temperature of the maps (default 1, > 0)
%     upsample             true: return the result on a canonical grid at
%                          the inference spacing; a second output gives its
%                          affine
%     lowmem               true: low-memory preset (smaller tiles, no arena)
%     arena                false: disable the CPU memory arena
%     max_memory           memory budget of the process in MiB (default:
%                          80 % of what it may use, available memory capped
%                          by its cgroup); the tile shrinks to fit, and a
%                          call that cannot fit stops first (korvane:memory)
%     verbose              false: quiet console (warnings still print)
%     gpu                  CUDA device, e.g. 1 or '0:1' (platform:device)
%     gpu_platform         GPU platform index
%     gpu_mem_limit        CUDA memory limit in bytes
%     cudnn_max_workspace  0: do not use the maximal cuDNN workspace
%     cudnn_algo           'default' | 'heuristic' | 'exhaustive'
%     arena_extend         'same' for the kSameAsRequested CUDA arena
%     trt_cache            engine cache folder (TensorRT back ends)
%     mnn_fp16, mnn_buffer carried for other back ends
%
%   labels  uint8 labels in the grid of img (0..17, or 0..5 with 'spm');
%           with opts.tpm a single array of size [size(img) K].
%           Classes of the shipped networks: 0 background, 1 grey matter,
%           2 white matter, 3 CSF, 13 bone, 14 soft tissue (scalp, muscle,
%           fat, eyes); the other classes never occur. With 'spm': 0 grey
%           matter, 1 white matter, 2 CSF, 3 bone, 4 soft tissue,
%           5 background.
%
%   R       with opts.upsample: the 4x4 affine of the canonical grid of
%           the labels; without, only given with the third output: img's
%           own affine as a 4x4 matrix (read in single precision).
%   corrected  only when asked for (a third output): img divided by the
%           smooth multiplicative bias field that the models' intensity
%           refinement estimates, a single array of size(img) in img's own
%           grid and voxel order (also with opts.upsample), scaled to keep
%           img's mean intensity over the brain; zeros of img stay zero,
%           and NaN or Inf voxels, which count as background, are 0.
%           Inside the non-zero box but away from the brain the field is
%           its own smooth extension, returning to 1 a few centimetres out.
%           Needs models that declare a bias field (the shipped ones do);
%           others are refused (korvane:models). Asking for it adds one
%           single copy of img and the field to the call's memory.
%
%   Refused with an error: affines with NaN/Inf, a zero or dependent column
%   or a last row other than [0 0 0 1] (korvane:affine), a spacing giving
%   an empty or huge grid (korvane:spacing), opts that is not a 1x1 struct,
%   classes outside 1..256 (korvane:opts). Warned about: unknown opts fields,
%   complex img; an image with no non-zero voxels or one value throughout is
%   background everywhere.
%
% Example:
%   labels = korvane(vol, affine, 'model.onnx', struct('classes', 'spm'));
%
% See also: README.md of the korvane project.
