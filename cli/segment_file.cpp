#include "cli/segment_file.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "cli/output_files.h"
#include "cli/volume_report.h"
#include "core/korv_log.h"
#include "core/nifti_io.h"
#include "core/segment.h"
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

// The output file as the result's storage: the output stage writes the
// voxels straight into the file image, which is then saved atomically.
class FileDestination final : public OutputDestination {
public:
    explicit FileDestination(const NiftiSpace& space) : space_(space) {}

    uint8_t* label_storage(const Extents& d) override {
        file_.emplace(std::vector<int64_t>{d[0], d[1], d[2]}, 2, space_);
        voxels_ = d[0] * d[1] * d[2];
        return file_->voxels();
    }
    float* map_storage(const Extents& d, int64_t maps) override {
        file_.emplace(std::vector<int64_t>{d[0], d[1], d[2], maps}, 16, space_);
        voxels_ = d[0] * d[1] * d[2];
        maps_ = maps;
        return reinterpret_cast<float*>(file_->voxels());
    }

    // Millilitres per class of what was written, for the volume table.
    std::vector<double> volumes_ml(const Opts& opts, double voxel_ml) {
        if (maps_ == 0) return label_volumes_ml(file_->voxels(), voxels_, opts.out_classes, voxel_ml);
        return tpm_volumes_ml(reinterpret_cast<const float*>(file_->voxels()), maps_, voxels_, voxel_ml);
    }

    void save(const std::string& output) const {
        write_atomically(output, [&](const std::string& tmp) { file_->save(tmp); });
    }

private:
    NiftiSpace space_;
    std::optional<NiftiFileImage> file_;
    int64_t voxels_ = 0;
    int64_t maps_ = 0;
};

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

    // Native results lie on the input's grid; upsampled ones on F at the
    // inference spacing, in the input's world.
    const NiftiImage grid = opts.upsample ? upsampled_grid(result, opts.spacing, image.space) : image;
    FileDestination destination(written_space(grid));
    Orientation orientation;
    orientation.source = image.orig_shape;
    orientation.perm = image.perm;
    for (int a = 0; a < 3; ++a) orientation.flip[a] = image.flip[image.perm[a]];  // the reader keeps it per canonical axis
    deliver_result(result, opts, orientation, destination);
    destination.save(output);
    return destination.volumes_ml(opts, voxel_ml(grid.affine));
}

}  // namespace korv
