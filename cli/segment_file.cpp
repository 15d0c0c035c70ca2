#include "cli/segment_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "cli/output_files.h"
#include "cli/tissue_legend.h"
#include "cli/volume_report.h"
#include "core/korv_log.h"
#include "core/nifti_io.h"
#include "core/orient.h"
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

// Probabilities stored in a byte, as SPM stores its tissue maps: readers
// apply scl_slope and see value / 255.
const NiftiScaling kByteProbability = {1.0 / 255.0, 0.0};

std::vector<uint8_t> scaled_bytes(const float* p, int64_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        const float v = std::isfinite(p[i]) ? std::clamp(p[i], 0.0f, 1.0f) : 0.0f;
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(std::lround(v * 255.0f));
    }
    return bytes;
}

// 1 where the label is an intracranial tissue of the legend.
std::vector<uint8_t> brain_mask(const uint8_t* labels, int64_t count, const std::vector<ClassInfo>& legend) {
    std::vector<uint8_t> inside(256, 0);
    for (size_t k = 0; k < legend.size() && k < inside.size(); ++k) inside[k] = is_intracranial(legend[k].tissue);
    std::vector<uint8_t> mask(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) mask[static_cast<size_t>(i)] = inside[labels[i]];
    return mask;
}

// The result's storage: the primary output's file image (labels, or the
// 4-D maps with opts.tpm) into which the output stage writes the voxels
// straight, plus the labels beside the maps with opts.tpm.
class FileDestination final : public OutputDestination {
public:
    FileDestination(const NiftiSpace& space, bool want_labels) : space_(space), want_labels_(want_labels) {}

    uint8_t* label_storage(const Extents& d) override {
        file_.emplace(std::vector<int64_t>{d[0], d[1], d[2]}, 2, space_);
        dims_ = d;
        return file_->voxels();
    }
    float* map_storage(const Extents& d, int64_t maps) override {
        file_.emplace(std::vector<int64_t>{d[0], d[1], d[2], maps}, 16, space_);
        dims_ = d;
        maps_ = maps;
        return reinterpret_cast<float*>(file_->voxels());
    }
    uint8_t* tpm_label_storage(const Extents& d) override {
        if (!want_labels_) return nullptr;
        labels_.assign(static_cast<size_t>(d[0] * d[1] * d[2]), 0);
        return labels_.data();
    }

    int64_t voxels() const { return dims_[0] * dims_[1] * dims_[2]; }
    const uint8_t* labels() { return maps_ == 0 ? file_->voxels() : labels_.data(); }
    const float* maps() { return maps_ == 0 ? nullptr : reinterpret_cast<const float*>(file_->voxels()); }
    int64_t map_count() const { return maps_; }

    void save(const SegmentTargets& targets, const Opts& opts) {
        const std::vector<int64_t> dims3 = {dims_[0], dims_[1], dims_[2]};
        if (!targets.labels.empty()) {
            if (maps_ == 0)
                write_atomically(targets.labels, [&](const std::string& tmp) { file_->save(tmp); });
            else
                write_atomically(targets.labels, [&](const std::string& tmp) {
                    save_nifti_array(tmp, labels_.data(), dims3, 2, space_);
                });
        }
        if (!targets.mask.empty()) {
            const std::vector<uint8_t> mask = brain_mask(labels(), voxels(), class_legend(opts));
            write_atomically(targets.mask, [&](const std::string& tmp) {
                save_nifti_array(tmp, mask.data(), dims3, 2, space_);
            });
        }
        if (maps_ == 0) return;
        if (!targets.maps.empty()) {
            if (!opts.tpm_uint8) {
                write_atomically(targets.maps, [&](const std::string& tmp) { file_->save(tmp); });
            } else {
                const std::vector<uint8_t> bytes = scaled_bytes(maps(), maps_ * voxels());
                write_atomically(targets.maps, [&](const std::string& tmp) {
                    save_nifti_array(tmp, bytes.data(), {dims_[0], dims_[1], dims_[2], maps_}, 2, space_,
                                     kByteProbability);
                });
            }
        }
        for (size_t k = 0; k < targets.class_maps.size() && static_cast<int64_t>(k) < maps_; ++k) {
            const float* plane = maps() + static_cast<int64_t>(k) * voxels();
            write_atomically(targets.class_maps[k], [&](const std::string& tmp) {
                if (!opts.tpm_uint8) {
                    save_nifti_array(tmp, plane, dims3, 16, space_);
                } else {
                    const std::vector<uint8_t> bytes = scaled_bytes(plane, voxels());
                    save_nifti_array(tmp, bytes.data(), dims3, 2, space_, kByteProbability);
                }
            });
        }
    }

private:
    NiftiSpace space_;
    bool want_labels_;
    std::optional<NiftiFileImage> file_;
    std::vector<uint8_t> labels_;
    Extents dims_{};
    int64_t maps_ = 0;
};

}  // namespace

SegmentOutcome segment_file(const std::string& input, const SegmentTargets& targets,
                            const std::vector<std::string>& model_paths, Opts opts, std::optional<int64_t> volume,
                            bool keep_canonical) {
    probe_resources(opts);
    NiftiImage image = load_nifti_ras(input, volume.value_or(0));
    if (!volume && image.volumes > 1)
        log_warn("%s has %lld volumes; segmenting volume 0 (choose one with --volume N)", input.c_str(),
                 static_cast<long long>(image.volumes));
    Volume canonical = std::move(image.vol);
    keep_extents_only(image.vol, {canonical.nz, canonical.ny, canonical.nx});
    zero_non_finite(canonical);
    keep_canonical = keep_canonical && !opts.upsample;
    SegmentOutcome outcome;
    if (keep_canonical) outcome.canonical_image = canonical;
    PipelineResult result = run_pipeline(std::move(canonical), image.ras_affine, model_paths, opts);
    if (sliding_profiling_on()) std::fputs(sliding_report_text(result.sliding).c_str(), stderr);
    outcome.tile = result.sliding.tile;

    // Native results lie on the input's grid; upsampled ones on F at the
    // inference spacing, in the input's world.
    const NiftiImage grid = opts.upsample ? upsampled_grid(result, opts.spacing, image.space) : image;
    // The labels are always kept: the volumes count them, with or without maps.
    FileDestination destination(written_space(grid), true);
    Orientation orientation;
    orientation.source = image.orig_shape;
    orientation.perm = image.perm;
    for (int a = 0; a < 3; ++a) orientation.flip[a] = image.flip[image.perm[a]];  // the reader keeps it per canonical axis
    deliver_result(result, opts, orientation, destination);

    const double ml = voxel_ml(grid.affine);
    outcome.label_ml = label_volumes_ml(destination.labels(), destination.voxels(), opts.out_classes, ml);
    if (destination.map_count() > 0)
        outcome.prob_ml = tpm_volumes_ml(destination.maps(), destination.map_count(), destination.voxels(), ml);
    if (keep_canonical) {
        Volume labels;
        copy_reorient_to_canonical<uint8_t>(destination.labels(), orientation.source[0], orientation.source[1],
                                            orientation.source[2], orientation.perm, orientation.flip, labels);
        outcome.canonical_labels.resize(labels.data.size());
        for (size_t i = 0; i < labels.data.size(); ++i)
            outcome.canonical_labels[i] = static_cast<uint8_t>(labels.data[i]);
        outcome.canonical_spacing = image.spacing;
        outcome.canonical_voxel_ml = voxel_ml(image.ras_affine);
    }
    destination.save(targets, opts);
    return outcome;
}

}  // namespace korv
