/*
 * Turns one segmentation held in memory into its files on disk, converting voxel data to bytes
 * where a target needs it. Each file goes through one helper that writes it atomically and, on
 * request, hashes the bytes on their way out. The order is labels, mask, bias-corrected image,
 * joint probability file, then per-class files, and digests are appended in that same order. An
 * exception ends the run of writes there, so files finished earlier stay in place with their
 * digests already recorded.
 */
#include "study/segment_outputs.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/nifti/nifti_io.h"
#include "core/files/sha256.h"
#include "core/files/temporary_file.h"
#include "study/tissue_legend.h"

namespace korv {
namespace {

// Probabilities stored in a byte, as SPM stores its tissue maps: readers
// apply scl_slope and see value / 255.
const NiftiScaling kByteProbability = {1.0 / 255.0, 0.0};

// Maps each probability to the nearest of 256 levels: 0.5 becomes 127.5, is rounded to 128, and
// reads back through kByteProbability as 128/255, about 0.502.
std::vector<uint8_t> scaled_bytes(const float* p, int64_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        // Both infinities and NaN become 0; without this test positive infinity would clamp to 1,
        // and NaN would pass through clamp into lround.
        const float v = std::isfinite(p[i]) ? std::clamp(p[i], 0.0f, 1.0f) : 0.0f;
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(std::lround(v * 255.0f));
    }
    return bytes;
}

// 1 where the label is an intracranial tissue of the legend.
std::vector<uint8_t> brain_mask(const uint8_t* labels, int64_t count, const std::vector<ClassInfo>& legend) {
    // One entry for each value a uint8 can take, so the lookup per voxel needs no range check.
    // Labels beyond the end of the legend keep 0 and fall outside the mask.
    std::vector<uint8_t> inside(256, 0);
    for (size_t k = 0; k < legend.size() && k < inside.size(); ++k) inside[k] = is_intracranial(legend[k].tissue);
    std::vector<uint8_t> mask(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) mask[static_cast<size_t>(i)] = inside[labels[i]];
    return mask;
}

// Writes `path` atomically through save(temporary, sink); with `digests`,
// records the digest of the bytes the sink saw (without, nothing is hashed).
void write_digested(const std::string& path, std::vector<FileDigest>* digests,
                    const std::function<void(const std::string&, const WrittenBytes&)>& save) {
    std::string hex;
    write_atomically(path, [&](const std::string& tmp) {
        if (!digests) return save(tmp, WrittenBytes());
        Sha256 digest;
        save(tmp, [&digest](const uint8_t* data, size_t n_bytes) { digest.update(data, n_bytes); });
        hex = digest.hex_digest();
    });
    // Reached only once write_atomically has returned, so a write that throws leaves no entry for
    // its file.
    if (digests) digests->push_back({path, hex});
}

}  // namespace

void write_segment_outputs(const NiftiSegmentation& result, const SegmentTargets& targets, const Opts& opts,
                           std::vector<FileDigest>* digests) {
    const NiftiSpace& space = result.space;
    const Extents& d = result.dims;
    const std::vector<int64_t> dims3 = {d[0], d[1], d[2]};
    const int64_t voxels = result.voxels();
    const int64_t maps = result.map_count;
    if (!targets.labels.empty()) {
        write_digested(targets.labels, digests, [&](const std::string& tmp, const WrittenBytes& sink) {
            // Without probability maps, result.file is itself the label image and is saved as it
            // stands. With maps it holds those instead, so the labels are written from their own
            // array. The type code 2 goes with uint8 buffers here and 16 with float ones, as in
            // the NIfTI standard.
            if (maps == 0)
                result.file->save(tmp, sink);
            else
                save_nifti_array(tmp, result.labels(), dims3, 2, space, NiftiScaling(), sink);
        });
    }
    if (!targets.mask.empty()) {
        const std::vector<uint8_t> mask = brain_mask(result.labels(), voxels, class_legend(opts));
        write_digested(targets.mask, digests, [&](const std::string& tmp, const WrittenBytes& sink) {
            save_nifti_array(tmp, mask.data(), dims3, 2, space, NiftiScaling(), sink);
        });
    }
    if (!targets.corrected.empty()) {
        if (result.corrected.empty()) throw std::logic_error("no bias-corrected image to write");
        const Extents& c = result.corrected_dims;
        write_digested(targets.corrected, digests, [&](const std::string& tmp, const WrittenBytes& sink) {
            save_nifti_array(tmp, result.corrected.data(), {c[0], c[1], c[2]}, 16, result.corrected_space,
                             NiftiScaling(), sink);
        });
    }
    // The corrected image is handled above this return because it doesn't depend on probability
    // maps; everything below does.
    if (maps == 0) return;
    if (!targets.maps.empty()) {
        if (!opts.tpm_uint8) {
            write_digested(targets.maps, digests,
                           [&](const std::string& tmp, const WrittenBytes& sink) { result.file->save(tmp, sink); });
        } else {
            const std::vector<uint8_t> bytes = scaled_bytes(result.maps(), maps * voxels);
            write_digested(targets.maps, digests, [&](const std::string& tmp, const WrittenBytes& sink) {
                save_nifti_array(tmp, bytes.data(), {d[0], d[1], d[2], maps}, 2, space, kByteProbability, sink);
            });
        }
    }
    // Both bounds matter: names beyond the number of maps write nothing, and maps beyond the
    // number of names are skipped.
    for (size_t k = 0; k < targets.class_maps.size() && static_cast<int64_t>(k) < maps; ++k) {
        // The classes lie one after another, each a full volume: with 1000 voxels, class 2 starts
        // at element 2000.
        const float* plane = result.maps() + static_cast<int64_t>(k) * voxels;
        write_digested(targets.class_maps[k], digests, [&](const std::string& tmp, const WrittenBytes& sink) {
            if (!opts.tpm_uint8) {
                save_nifti_array(tmp, plane, dims3, 16, space, NiftiScaling(), sink);
            } else {
                // Converted inside the callback, so just one class's bytes are held at a time and
                // they live until the save returns.
                const std::vector<uint8_t> bytes = scaled_bytes(plane, voxels);
                save_nifti_array(tmp, bytes.data(), dims3, 2, space, kByteProbability, sink);
            }
        });
    }
}

}  // namespace korv
