#include "cli/segment_file.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "cli/output_files.h"
#include "cli/volume_report.h"
#include "core/korv_log.h"
#include "core/nifti_io.h"
#include "core/outputs.h"
#include "core/pipeline.h"
#include "core/resource_probe.h"

namespace korv {
namespace {

// The writers take the output grid from a NiftiImage but never read its
// voxels; only the extents of `vol` matter.
void keep_extents_only(Volume& vol, const Extents& zyx) {
    vol = Volume();
    vol.nz = zyx[0];
    vol.ny = zyx[1];
    vol.nx = zyx[2];
}

// The canonical grid F at the inference spacing, described as a file grid:
// file axes x, y, z run along canonical x, y, z without flips, and R' is the
// file's affine, in the input's world (its code, units and description).
NiftiImage upsampled_grid(const PipelineResult& result, float spacing, const NiftiSpace& input_space) {
    NiftiImage grid;
    keep_extents_only(grid.vol, result.F);
    grid.affine = result.upsampled_affine;
    grid.ras_affine = result.upsampled_affine;
    grid.spacing = {spacing, spacing, spacing};
    grid.perm = {0, 1, 2};
    grid.flip = {1, 1, 1};
    grid.orig_shape = {result.F[2], result.F[1], result.F[0]};
    grid.datatype = 16;
    grid.space = nifti_space_for(result.upsampled_affine, input_space);
    return grid;
}

std::vector<double> write_labels(const std::string& output, const NiftiImage& grid, const std::vector<uint8_t>& labels,
                                 const Opts& opts) {
    write_atomically(output, [&](const std::string& tmp) { save_nifti_labels(tmp, grid, labels.data()); });
    return label_volumes_ml(labels, opts.out_classes, voxel_ml(grid.affine));
}

std::vector<double> write_maps(const std::string& output, const NiftiImage& grid, const std::vector<float>& maps,
                               const Opts& opts) {
    const int64_t K = std::max<int64_t>(opts.out_classes, 0);
    write_atomically(output, [&](const std::string& tmp) { save_nifti_tpm(tmp, grid, maps.data(), K); });
    return tpm_volumes_ml(maps, K, grid.vol.nz * grid.vol.ny * grid.vol.nx, voxel_ml(grid.affine));
}

}  // namespace

std::vector<double> segment_file(const std::string& input, const std::string& output,
                                 const std::vector<std::string>& model_paths, Opts opts,
                                 std::optional<int64_t> volume) {
    probe_resources(opts);
    NiftiImage image = load_nifti_ras(input, volume.value_or(0));
    if (!volume && image.volumes > 1)
        log_warn("%s has %lld volumes; segmenting volume 0 (choose one with --volume N)", input.c_str(),
                 static_cast<long long>(image.volumes));
    Volume canonical = std::move(image.vol);
    keep_extents_only(image.vol, {canonical.nz, canonical.ny, canonical.nx});
    zero_non_finite(canonical);
    PipelineResult result = run_pipeline(std::move(canonical), image.ras_affine, model_paths, opts);
    if (sliding_profiling_on()) std::fputs(sliding_report_text(result.sliding).c_str(), stderr);

    if (opts.upsample) {
        const NiftiImage grid = upsampled_grid(result, opts.spacing, image.space);
        const Extents& F = result.F;
        const int64_t voxels = F[0] * F[1] * F[2];
        if (!opts.tpm) {
            std::vector<uint8_t> labels(static_cast<size_t>(voxels));
            upsampled_labels(result.scores, result.box, F, opts, labels.data());
            result.scores = ClassScores();
            return write_labels(output, grid, labels, opts);
        }
        std::vector<float> maps(static_cast<size_t>(std::max<int64_t>(opts.out_classes, 0) * voxels), 0.0f);
        upsampled_probabilities(result.scores, result.box, F, opts, maps.data());
        result.scores = ClassScores();
        return write_maps(output, grid, maps, opts);
    }
    if (!opts.tpm) {
        const std::vector<uint8_t> labels = native_labels(result.scores, result.box, result.D, opts);
        result.scores = ClassScores();
        return write_labels(output, image, labels, opts);
    }
    const std::vector<float> maps = native_probabilities(result.scores, result.box, result.D, opts);
    result.scores = ClassScores();
    return write_maps(output, image, maps, opts);
}

}  // namespace korv
