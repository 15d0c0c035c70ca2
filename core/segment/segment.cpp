/*
 * Turns class scores into labels or probability maps and writes them into arrays obtained from the
 * destination. The native path builds a full canonical volume and then reorders it to the source
 * axes, while the upsampled path hands the destination's storage straight to the output functions.
 * Both paths empty the scores, so a result can be delivered only once.
 */
#include "core/segment/segment.h"

#include <algorithm>
#include <vector>

#include "core/segment/outputs.h"

namespace korv {
namespace {

void deliver_native(PipelineResult& result, const Opts& opts, const Orientation& o, OutputDestination& dest) {
    const Extents& D = result.D;
    const Extents& n = o.source;
    if (!opts.tpm) {
        const std::vector<uint8_t> full = native_labels(result.scores, result.box, D, opts);
        // The labels are all that is still needed, so the scores go before the caller's storage is
        // requested.
        result.scores = ClassScores();
        copy_reorient_from_canonical(full.data(), D[0], D[1], D[2], n[0], n[1], n[2], o.perm, o.flip,
                                     dest.label_storage(n));
        return;
    }
    // Has to come before the maps, since the scores it reads are released there. The block scope
    // also frees the canonical labels before the float maps are built.
    if (uint8_t* labels = dest.tpm_label_storage(n)) {
        const std::vector<uint8_t> full = native_labels(result.scores, result.box, D, opts);
        copy_reorient_from_canonical(full.data(), D[0], D[1], D[2], n[0], n[1], n[2], o.perm, o.flip, labels);
    }
    const std::vector<float> maps = native_probabilities(result.scores, result.box, D, opts);
    result.scores = ClassScores();
    const int64_t K = std::max<int64_t>(opts.out_classes, 0);
    float* out = dest.map_storage(n, K);
    // Reordering keeps the voxel count, so one stride serves both sides: with D = {4, 3, 2}, map 2
    // starts at element 48 in each.
    const int64_t plane = D[0] * D[1] * D[2];
    for (int64_t k = 0; k < K; ++k)
        copy_reorient_from_canonical(&maps[k * plane], D[0], D[1], D[2], n[0], n[1], n[2], o.perm, o.flip,
                                     out + k * plane);
}

// Host element (x, y, z) of the output is canonical voxel (z, y, x): the
// canonical layout is the destination's, and the outputs write straight in.
void deliver_upsampled(PipelineResult& result, const Opts& opts, OutputDestination& dest) {
    const Extents& F = result.F;
    // Only the description is reversed, no voxel moves: F = {10, 20, 30} asks for {30, 20, 10}.
    const Extents dims = {F[2], F[1], F[0]};
    if (!opts.tpm) {
        upsampled_labels(result.scores, result.box, F, opts, dest.label_storage(dims));
    } else {
        if (uint8_t* labels = dest.tpm_label_storage(dims)) upsampled_labels(result.scores, result.box, F, opts, labels);
        upsampled_probabilities(result.scores, result.box, F, opts,
                                dest.map_storage(dims, std::max<int64_t>(opts.out_classes, 0)));
    }
    result.scores = ClassScores();
    dest.grid_affine(result.upsampled_affine);
}

}  // namespace

void deliver_result(PipelineResult& result, const Opts& opts, const Orientation& orientation,
                    OutputDestination& destination) {
    if (opts.upsample)
        deliver_upsampled(result, opts, destination);
    else
        deliver_native(result, opts, orientation, destination);
    if (result.corrected.data.empty()) return;
    const Volume& c = result.corrected;
    const Extents& n = orientation.source;
    if (float* out = destination.corrected_storage(n))
        copy_reorient_from_canonical(c.data.data(), c.nz, c.ny, c.nx, n[0], n[1], n[2], orientation.perm,
                                     orientation.flip, out);
    // Released even when the destination declined the storage.
    result.corrected = Volume();
}

}  // namespace korv
