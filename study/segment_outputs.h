// The files of one segmentation, written from the result in memory
// (core/segment/segment_nifti.h): labels, probability maps, per-class maps and the
// brain mask, each under its final name only when complete.
#pragma once

#include <string>
#include <vector>

#include "core/options/options.h"
#include "core/segment/segment_nifti.h"
#include "study/provenance.h"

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
    // With opts.bias_corrected: the image divided by its bias field, float32
    // in the input's grid.
    std::string corrected;
};

// Writes the targets in the order labels, mask, maps, class maps, the
// corrected image, each
// atomically (output_files.h). With opts.tpm_uint8 the maps are stored as
// uint8 round(p * 255) with scl_slope 1/255, so that readers see
// probabilities to within 1/510. With `digests`, appends each file written
// with the SHA-256 of its bytes, digested as they were written, in that
// order; without, nothing is hashed. Throws on any failure; a file not yet
// written is left as it was.
void write_segment_outputs(const NiftiSegmentation& result, const SegmentTargets& targets, const Opts& opts,
                           std::vector<FileDigest>* digests = nullptr);

}  // namespace korv
