function segment_brain(nifti_path, models, out_dir)
  % Segments a T1 brain image with korvane: 18 model classes and the six SPM
  % tissue classes, writes the labels as NIfTI in the input's grid and a PNG
  % of three orthogonal slices with the labels overlaid, and prints the
  % tissue volumes. models = [] runs the default: the ensemble shipped in
  % models/ when no weights server is configured.
  [img, affine] = korvane_read(nifti_path);
  printf('image %s: %s %s, voxel %s mm\n', nifti_path, mat2str(size(img)), class(img), ...
         mat2str(sqrt(sum(affine(1:3, 1:3) .^ 2)), 3));
  opts = struct();
  tic; labels18 = korvane(img, affine, models, opts); t18 = toc;
  opts.classes = 'spm';
  opts.verbose = false;
  tic; spm = korvane(img, affine, models, opts); tspm = toc;
  printf('segmented in %.1f s (18 classes) and %.1f s (SPM classes)\n', t18, tspm);

  if ~exist(out_dir, 'dir'), mkdir(out_dir); end
  labels_path = fullfile(out_dir, 'labels18.nii.gz');
  spm_path = fullfile(out_dir, 'tissues_spm.nii.gz');
  korvane_write(labels_path, labels18, nifti_path);  % the input's grid and space
  % In the file 0 is background, as viewers expect and as korvane-seg writes
  % it: 0 background, 1 grey matter, ... 5 soft tissue.
  korvane_write(spm_path, mod(spm + 1, 6), nifti_path);

  voxel_ml = abs(det(affine(1:3, 1:3))) / 1000;
  names = {'grey matter', 'white matter', 'CSF', 'bone', 'soft tissue', 'background'};
  printf('\ntissue volumes (six SPM classes):\n');
  for k = 0:4
    printf('  %-13s %8.1f ml\n', names{k + 1}, nnz(spm == k) * voxel_ml);
  end
  printf('  %-13s %8.1f ml\n', 'brain (GM+WM)', nnz(spm == 0 | spm == 1) * voxel_ml);

  png_path = fullfile(out_dir, 'tissues_spm.png');
  write_overlay_png(png_path, double(img), spm);
  printf('\nwritten:\n  %s\n  %s\n  %s\n', labels_path, spm_path, png_path);
end

function write_overlay_png(path, img, labels)
  % Axial, coronal and sagittal slices through the centre side by side, the
  % tissue classes tinted on the grey image.
  colours = [0.95 0.55 0.15; 0.95 0.95 0.85; 0.2 0.45 0.95; 0.6 0.6 0.6; 0.8 0.3 0.6];
  c = round(size(img) / 2);
  slices = {squeeze(img(:, :, c(3))), squeeze(img(:, c(2), :)), squeeze(img(c(1), :, :))};
  lab = {squeeze(labels(:, :, c(3))), squeeze(labels(:, c(2), :)), squeeze(labels(c(1), :, :))};
  hmax = max(cellfun(@(s) size(s, 2), slices));
  panels = {};
  top = max(img(:));
  for s = 1:3
    g = rot90(slices{s}) / top;
    l = rot90(lab{s});
    rgb = repmat(g, [1 1 3]);
    for k = 0:4
      m = l == k;
      for ch = 1:3
        layer = rgb(:, :, ch);
        layer(m) = 0.55 * layer(m) + 0.45 * colours(k + 1, ch);
        rgb(:, :, ch) = layer;
      end
    end
    pad = zeros(hmax, size(rgb, 2), 3);
    pad(1:size(rgb, 1), :, :) = rgb;
    panels{end + 1} = pad;
  end
  imwrite(uint8(255 * min(1, max(0, cat(2, panels{:})))), path);
end
