// One NIfTI image through the same stages, in the same order, as one call of
// the host module: resource probe, canonical image, non-finite voxels to
// zero, pipeline, labels or probability maps. The result stays in memory,
// laid out as the files that hold it are laid out (with the files' label
// codes, core/segment/file_codes.h), in the input's grid
// (native mode) or on the canonical grid at the inference spacing with its
// affine R' (upsampled mode); nothing is written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/model_set.h"
#include "core/nifti/nifti_io.h"
#include "core/options/options.h"
#include "core/image/orient.h"

namespace korv {

struct NiftiSegmentation {
    // The output grid: its space (codes, both forms, units, description, as
    // the input's) and extents, first index fastest.
    NiftiSpace space;
    Extents dims{};
    // The primary result as the file that holds it, header and voxels: the
    // uint8 labels, or with opts.tpm the 4-D float32 maps of every class.
    // Held as a file image so that writing it adds no copy.
    std::optional<NiftiFileImage> file;
    // With opts.tpm: the labels as well (the very labels a call without
    // opts.tpm gives); else empty, the labels being `file`'s voxels.
    std::vector<uint8_t> tpm_labels;
    int64_t map_count = 0;  // with opts.tpm: opts.out_classes; else 0

    // Millilitres per output class, always the voxels of each label times
    // the voxel volume, also with opts.tpm.
    std::vector<double> label_ml;
    // With opts.tpm: each class's summed probabilities times the voxel
    // volume (partial-volume voxels count in proportion); else empty.
    std::vector<double> prob_ml;
    // The tile the networks ran with, after --lowmem, the memory budget and
    // the shrinking for small images; zero when no model ran.
    std::array<int64_t, 3> tile{};

    // With keep_canonical (native mode): the image as segmented (non-finite
    // voxels zero) and its labels, both on the canonical grid, so that a
    // caller can draw and measure them without reading any file.
    Volume canonical_image;
    std::vector<uint8_t> canonical_labels;
    std::array<float, 3> canonical_spacing{};  // x, y, z, mm
    double canonical_voxel_ml = 0.0;

    // With opts.bias_corrected: the image divided by its bias field, float32
    // in the input's grid and voxel order (in either mode), and that grid.
    std::vector<float> corrected;
    NiftiSpace corrected_space;
    Extents corrected_dims{};
    bool stripped = false;  // the input held only a brain

    int64_t voxels() const { return dims[0] * dims[1] * dims[2]; }
    const uint8_t* labels() const { return map_count == 0 ? file->voxels() : tpm_labels.data(); }
    // Class k's plane is maps() + k * voxels(); null without opts.tpm.
    const float* maps() const {
        return map_count == 0 ? nullptr : reinterpret_cast<const float*>(file->voxels());
    }
};

// The image of a file as the command line chooses it: `volume` from 0 as
// the reader counts, while every text counts from 1, as --volume and
// korvane_read do. Without `volume` the first is read, with a warning when
// there are more; a chosen volume of a 4-D file gets a console line naming
// it. Throws when the file has no such volume or cannot be read.
NiftiImage load_chosen_volume(const std::string& input, std::optional<int64_t> volume);

// `opts` is taken by value: the probe's presets and thread count belong to
// this image alone, as they belong to one host call. `models` is the set
// of the resolved files, read once for every image it segments. `volume` chooses the volume of a 4-D input, as
// load_chosen_volume() reads it. Throws on any failure.
NiftiSegmentation segment_nifti(const std::string& input, const ModelSet& models, Opts opts,
                                std::optional<int64_t> volume = std::nullopt, bool keep_canonical = false);

// The same for an image already read (load_nifti_ras); its voxels are
// consumed.
NiftiSegmentation segment_nifti(NiftiImage image, const ModelSet& models, Opts opts,
                                bool keep_canonical = false);

}  // namespace korv
