#include "core/segment/segment_nifti.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/base/call_stages.h"
#include "core/image/class_volumes.h"
#include "core/segment/file_codes.h"
#include "core/base/korv_log.h"
#include "core/nifti/nifti_io.h"
#include "core/image/orient.h"
#include "core/segment/segment.h"
#include "core/segment/pipeline.h"
#include "core/memory/resource_probe.h"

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

// The result's storage, handed to the output stage: the primary result's
// file image, into which the voxels go straight, plus the labels beside the
// maps with opts.tpm.
class SegmentationDestination final : public OutputDestination {
public:
    explicit SegmentationDestination(NiftiSegmentation& result) : result_(result) {}

    uint8_t* label_storage(const Extents& d) override {
        result_.file.emplace(std::vector<int64_t>{d[0], d[1], d[2]}, 2, result_.space);
        result_.dims = d;
        return result_.file->voxels();
    }
    float* map_storage(const Extents& d, int64_t maps) override {
        result_.file.emplace(std::vector<int64_t>{d[0], d[1], d[2], maps}, 16, result_.space);
        result_.dims = d;
        result_.map_count = maps;
        return reinterpret_cast<float*>(result_.file->voxels());
    }
    // The labels are always kept: the volumes count them, with or without maps.
    uint8_t* tpm_label_storage(const Extents& d) override {
        result_.tpm_labels.assign(static_cast<size_t>(d[0] * d[1] * d[2]), 0);
        return result_.tpm_labels.data();
    }
    float* corrected_storage(const Extents& d) override {
        result_.corrected.assign(static_cast<size_t>(d[0] * d[1] * d[2]), 0.0f);
        result_.corrected_dims = d;
        return result_.corrected.data();
    }

private:
    NiftiSegmentation& result_;
};

// Everything after the image is read and the resources probed.
NiftiSegmentation segment_image(NiftiImage image, const ModelSet& models, const Opts& opts,
                                bool keep_canonical) {
    Volume canonical = std::move(image.vol);
    keep_extents_only(image.vol, {canonical.nz, canonical.ny, canonical.nx});
    zero_non_finite(canonical);
    mark_call_stage("non-finite check");
    keep_canonical = keep_canonical && !opts.upsample;
    NiftiSegmentation outcome;
    if (keep_canonical) outcome.canonical_image = canonical;
    PipelineResult result = run_pipeline(std::move(canonical), image.ras_affine, models, opts);
    print_sliding_report(result.sliding);
    outcome.tile = result.sliding.tile;
    outcome.stripped = result.stripped;

    // Native results lie on the input's grid; upsampled ones on F at the
    // inference spacing, in the input's world.
    const NiftiImage grid = opts.upsample ? upsampled_grid(result, opts.spacing, image.space) : image;
    outcome.space = written_space(grid);
    if (opts.bias_corrected) outcome.corrected_space = written_space(image);
    SegmentationDestination destination(outcome);
    Orientation orientation;
    orientation.source = image.orig_shape;
    orientation.perm = image.perm;
    for (int a = 0; a < 3; ++a) orientation.flip[a] = image.flip[image.perm[a]];  // the reader keeps it per canonical axis
    deliver_result(result, opts, orientation, destination);
    mark_call_stage("outputs (labels, mask)");
    labels_to_file_codes(outcome.map_count == 0 ? outcome.file->voxels() : outcome.tpm_labels.data(),
                         outcome.voxels(), opts);
    if (outcome.map_count > 0)
        maps_to_file_order(reinterpret_cast<float*>(outcome.file->voxels()), outcome.voxels(), outcome.map_count,
                           opts);

    const double ml = voxel_ml(grid.affine);
    outcome.label_ml = label_volumes_ml(outcome.labels(), outcome.voxels(), opts.out_classes, ml);
    if (outcome.map_count > 0)
        outcome.prob_ml = tpm_volumes_ml(outcome.maps(), outcome.map_count, outcome.voxels(), ml);
    mark_call_stage("file codes, volumes");
    if (keep_canonical) {
        Volume labels;
        copy_reorient_to_canonical<uint8_t>(outcome.labels(), orientation.source[0], orientation.source[1],
                                            orientation.source[2], orientation.perm, orientation.flip, labels);
        outcome.canonical_labels.resize(labels.data.size());
        for (size_t i = 0; i < labels.data.size(); ++i)
            outcome.canonical_labels[i] = static_cast<uint8_t>(labels.data[i]);
        outcome.canonical_spacing = image.spacing;
        outcome.canonical_voxel_ml = voxel_ml(image.ras_affine);
    }
    return outcome;
}

}  // namespace

NiftiImage load_chosen_volume(const std::string& input, std::optional<int64_t> volume) {
    if (volume) {
        const int64_t volumes = read_nifti_header(input).volumes;
        if (*volume < 0 || *volume >= volumes)
            throw std::runtime_error("volume " + std::to_string(*volume + 1) + " does not exist: " + input + " has " +
                                     std::to_string(volumes) + (volumes == 1 ? " volume" : " volumes") + " (1 to " +
                                     std::to_string(volumes) + ")");
    }
    NiftiImage image = load_nifti_ras(input, volume.value_or(0));
    if (!volume && image.volumes > 1)
        log_warn("%s has %lld volumes; segmenting volume 1, the first (choose one with --volume N, from 1)",
                 input.c_str(), static_cast<long long>(image.volumes));
    if (volume && image.volumes > 1)
        log_tag("input", "volume %lld of %lld (counting from 1)", static_cast<long long>(*volume + 1),
                static_cast<long long>(image.volumes));
    return image;
}

NiftiSegmentation segment_nifti(const std::string& input, const ModelSet& models, Opts opts,
                                std::optional<int64_t> volume, bool keep_canonical) {
    start_call_stages();
    probe_resources(opts);
    mark_call_stage("resource probe");
    NiftiImage image = load_chosen_volume(input, volume);
    mark_call_stage("reading");
    return segment_image(std::move(image), models, opts, keep_canonical);
}

NiftiSegmentation segment_nifti(NiftiImage image, const ModelSet& models, Opts opts,
                                bool keep_canonical) {
    probe_resources(opts);
    return segment_image(std::move(image), models, opts, keep_canonical);
}

}  // namespace korv
