/*
 * Holds the option record, an image's affine and its resampled grid against fixed bounds and
 * throws at the first value out of range. The three checks store nothing. Each settles the plain
 * values first, so that the product, determinant or voxel count after them works on numbers it can
 * handle.
 */
#include "core/options/option_checks.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "core/base/input_error.h"
#include "core/image/preprocess.h"

namespace korv {
namespace {

std::string number(double v) {
    char text[64];
    // Six significant digits: 1e10 prints as 1e+10, and a value just past a limit can print as the
    // limit itself.
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string patch_text(const std::array<int64_t, 3>& p) {
    return "[" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + "]";
}

}  // namespace

void check_stage_options(const Opts& opts) {
    bool patch_ok = true;
    // A bad extent makes the || below skip the product. 1024 x 1024 x 1024 passes per axis but
    // gives 2^30 voxels, over the limit of 2^28; 512 x 512 x 1024 is exactly 2^28 and accepted.
    for (int64_t p : opts.patch) patch_ok = patch_ok && p >= 1 && p <= kMaxPatchExtent;
    // Extents are at most 1024 here, so the product cannot overflow.
    if (!patch_ok || opts.patch[0] * opts.patch[1] * opts.patch[2] > kMaxPatchVoxels)
        throw InputError("patch", "opts.patch must hold three extents [pz, py, px] of 1 to " +
                                      std::to_string(kMaxPatchExtent) + " voxels, at most " +
                                      std::to_string(kMaxPatchVoxels) + " voxels per tile (got " +
                                      patch_text(opts.patch) + ")");
    if (!(std::isfinite(opts.spacing) && opts.spacing > 0.0f))
        throw InputError("spacing", "opts.spacing must be a positive number of millimetres (got " +
                                        number(opts.spacing) + ")");
    if (opts.classes < 1 || opts.classes > kMaxClasses)
        throw InputError("opts", "opts.classes must be 'spm' or a class count from 1 to " +
                                     std::to_string(kMaxClasses) + " (labels are uint8; got " +
                                     std::to_string(opts.classes) + ")");
    if (!std::isfinite(opts.tpm_t) || opts.tpm_t <= 0.0f)
        throw InputError("tpm_t", std::isfinite(opts.tpm_t)
                                      ? "opts.tpm_t must be > 0"
                                      : "opts.tpm_t must be a finite number > 0 (got " + number(opts.tpm_t) + ")");
}

// The finiteness test has to come first: == and <= are false for NaN, so it would slip past the
// zero-length and determinant tests below.
void check_affine(const Affine& a) {
    for (float v : a)
        if (!std::isfinite(v))
            throw InputError("affine", "affine holds a non-finite value (NaN or Inf): it places no voxel in space");
    if (a[12] != 0.0f || a[13] != 0.0f || a[14] != 0.0f || a[15] != 1.0f) {
        std::string row = "[" + number(a[12]) + " " + number(a[13]) + " " + number(a[14]) + " " + number(a[15]) + "]";
        // The usual cause: a matrix written column by column, whose
        // translation then sits in the last row.
        const bool transposed = a[3] == 0.0f && a[7] == 0.0f && a[11] == 0.0f && a[15] == 1.0f;
        throw InputError("affine", "affine's last row must be [0 0 0 1] (got " + row + ")" +
                                       (transposed ? "; it looks transposed: pass its transpose (affine')" : ""));
    }
    double norm[3];
    // Column c is a[c], a[4 + c], a[8 + c], and its length is the voxel size along that axis. In
    // double the square of a float neither overflows nor vanishes, so the length is 0 only when
    // the three entries are.
    for (int c = 0; c < 3; ++c) {
        norm[c] = std::sqrt(double(a[c]) * a[c] + double(a[4 + c]) * a[4 + c] + double(a[8 + c]) * a[8 + c]);
        if (norm[c] == 0.0)
            throw InputError("affine", "affine is singular: column " + std::to_string(c + 1) +
                                           " is zero, so voxels have no extent along that axis");
    }
    // The test below takes the absolute value, so a mirrored axis with its negative determinant
    // passes. Voxels of 0.001 mm give 1e-9 against a limit of 1e-15.
    const double det = double(a[0]) * (double(a[5]) * a[10] - double(a[6]) * a[9]) -
                       double(a[1]) * (double(a[4]) * a[10] - double(a[6]) * a[8]) +
                       double(a[2]) * (double(a[4]) * a[9] - double(a[5]) * a[8]);
    // Relative to the column lengths, so that the test does not depend on
    // the voxel size: 1e-6 is a volume a million times smaller than the
    // voxel's box, far beyond any real shear.
    if (std::fabs(det) <= 1e-6 * norm[0] * norm[1] * norm[2])
        throw InputError("affine", "affine is singular: its columns are linearly dependent, so voxels have no volume");
}

void check_resampled_grid(const Extents& D, const Affine& R, float spacing) {
    if (D[0] < 1 || D[1] < 1 || D[2] < 1)
        throw InputError("img", "img has no voxels (extents " + std::to_string(D[2]) + " x " + std::to_string(D[1]) +
                                    " x " + std::to_string(D[0]) + ")");
    // Extents run Z, Y, X but the affine's axes X, Y, Z, hence the reversed diagonal. Nothing off
    // the diagonal is read, so R must already be canonical.
    const std::array<float, 3> sp = {std::fabs(R[10]), std::fabs(R[5]), std::fabs(R[0])};
    double voxels = 1.0;
    double n[3];
    for (int k = 0; k < 3; ++k) {
        // 256 voxels of 1 mm at 0.75 mm are 341.33, rounded to 341. Counts stay double, so a huge
        // one cannot overflow before it is compared.
        n[k] = std::round(static_cast<double>(sp[k]) / static_cast<double>(spacing) * static_cast<double>(D[k]));
        voxels *= n[k];
    }
    // The negated comparisons also refuse NaN. One voxel of 1 mm at 3 mm rounds to 0, an empty
    // grid.
    if (!(n[0] >= 1 && n[1] >= 1 && n[2] >= 1) || !(voxels <= static_cast<double>(kMaxGridVoxels)))
        throw InputError("spacing", "opts.spacing = " + number(spacing) + " mm resamples the image to " +
                                        number(n[0]) + " x " + number(n[1]) + " x " + number(n[2]) +
                                        " voxels (Z, Y, X), " +
                                        (voxels >= 1 ? "more than the " + std::to_string(kMaxGridVoxels) + " allowed"
                                                     : "an empty grid") +
                                        "; its voxels measure " + number(sp[0]) + " x " + number(sp[1]) + " x " +
                                        number(sp[2]) + " mm: choose a spacing near that");
}

}  // namespace korv
