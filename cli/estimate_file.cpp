/*
 * Turns one input into a memory figure: the image is loaded and cropped only for its grid sizes,
 * which go with the voxel size into the planner, and the predicted peak is printed and returned.
 */
#include "cli/estimate_file.h"

#include <cmath>
#include <cstdio>

#include "core/memory/call_memory.h"
#include "core/nifti/nifti_io.h"
#include "core/image/preprocess.h"
#include "core/memory/resource_probe.h"
#include "core/segment/segment_nifti.h"

namespace korv {

int64_t estimate_file(const std::string& input, const ModelSet& models, Opts opts,
                      std::optional<int64_t> volume, const std::string& shown) {
    probe_resources(opts);
    // Zero stands for no limit here, so the plan keeps the requested patch.
    if (!opts.max_memory_given) opts.max_memory_mib = 0;
    NiftiImage image = load_chosen_volume(input, volume);
    const Affine& R = image.ras_affine;
    // Diagonal of the affine in z, y, x order to match the extents; a diagonal of -1, 1, 2 gives
    // {2, 1, 1}.
    const std::array<float, 3> voxel_mm = {std::fabs(R[10]), std::fabs(R[5]), std::fabs(R[0])};
    const Extents D = {image.vol.nz, image.vol.ny, image.vol.nx};
    Extents crop = D;
    {
        // Scoped so the cropped volume is gone before planning.
        const CropResult c = crop_to_nonzero(image.vol);
        crop = {c.vol.nz, c.vol.ny, c.vol.nx};
    }
    const TilePlan plan = plan_call_memory(call_grids(D, crop, voxel_mm, opts), models, opts);
    // A plan the run would refuse is refused here too: a request printed
    // for it would be one the run cannot use.
    require_fit(plan, opts);
    std::printf("%s  peak %s at patch %s  request %lldM\n", (shown.empty() ? input : shown).c_str(),
                gb_text(plan.predicted_bytes).c_str(),
                tile_text(plan.tile).c_str(), static_cast<long long>(memory_request_mib(plan.predicted_bytes)));
    // Pushes each line out even when standard output is a pipe.
    std::fflush(stdout);
    return plan.predicted_bytes;
}

}  // namespace korv
