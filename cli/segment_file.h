// One NIfTI input through the same stages, in the same order, as one call of
// the host module: resource probe, canonical image, non-finite voxels to
// zero, pipeline, labels or probability maps. The results are written in
// the input's grid (native mode) or on the canonical grid at the inference
// spacing with its affine R' (upsampled mode).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/orient.h"

namespace korv {

// The files one segmentation writes; an empty name writes nothing.
struct SegmentTargets {
    std::string labels;                   // uint8 labels
    std::string maps;                     // with opts.tpm: one 4-D file of every class's probabilities
    std::vector<std::string> class_maps;  // with opts.tpm: one 3-D file per class (BIDS probseg)
    // uint8 brain mask on the labels' grid: 1 where the label is grey or
    // white matter or CSF (the intracranial tissues of the class legend,
    // so that its voxels times the voxel volume are the intracranial
    // volume), 0 elsewhere.
    std::string mask;
};

struct SegmentOutcome {
    // Millilitres per output class, always the voxels of each label times
    // the voxel volume: the labels a call without opts.tpm gives, also
    // when opts.tpm writes only maps.
    std::vector<double> label_ml;
    // With opts.tpm: each class's summed probabilities times the voxel
    // volume (partial-volume voxels count in proportion); else empty.
    std::vector<double> prob_ml;
    // The tile the networks ran with, after --lowmem, the memory budget and
    // the shrinking for small images; zero when no model ran.
    std::array<int64_t, 3> tile{};
    // With keep_canonical (native mode): the image as segmented (non-finite
    // voxels zero) and its labels, both on the canonical grid, so that a
    // caller can draw and measure them without reading any file again.
    Volume canonical_image;
    std::vector<uint8_t> canonical_labels;
    std::array<float, 3> canonical_spacing{};  // x, y, z, mm
    double canonical_voxel_ml = 0.0;
};

// `opts` is taken by value: the probe's presets and thread count belong to
// this input alone, as they belong to one host call. `model_paths` are
// resolved files. `volume` chooses the volume of a 4-D input; without it
// volume 0 is read, with a warning when there are more. Outputs carry the
// input's space (codes, both forms, units, description); with
// opts.tpm_uint8 the maps are stored as uint8 round(p * 255) with scl_slope
// 1/255, so that readers see probabilities to within 1/510. They are written
// only once everything is computed, each under its final name only when
// complete; throws on any failure, leaving existing files untouched.
SegmentOutcome segment_file(const std::string& input, const SegmentTargets& targets,
                            const std::vector<std::string>& model_paths, Opts opts,
                            std::optional<int64_t> volume = std::nullopt, bool keep_canonical = false);

}  // namespace korv
