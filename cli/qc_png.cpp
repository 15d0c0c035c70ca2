/*
 * Draws a segmentation as one raster picture for checking by eye. The grey window and the slice
 * position are worked out first, then the size of each panel and of the legend, because the raster
 * needs its final size before anything is drawn. Each panel pixel is then mapped back to a voxel,
 * whose grey value is blended with its label's colour. Extents run z, y, x, while spacing, centre
 * and panel axes run x, y, z, so indices are converted between the two orders.
 */
#include "cli/qc_png.h"

#include <algorithm>
#include <cmath>

namespace korv {
namespace {

const Rgb kBackdrop = {16, 16, 16};
const Rgb kInk = {235, 235, 235};
constexpr int kMargin = 10;
constexpr int kTextScale = 2;
// Longest side of the field of view, in pixels: large enough to see
// a cortical ribbon at 1 mm, small enough for a page of hundreds.
constexpr double kPanelPixels = 240.0;
// Weight of the legend colour in the blend; the grey image keeps the remaining 0.55.
constexpr double kOverlayAlpha = 0.45;

struct Panel {
    // Canonical axis drawn left to right, and bottom to top; `fixed` is held
    // at `at`.
    int across, up, fixed;
    // Voxel index on the fixed axis.
    int64_t at;
    const char* name;
};

// Grey levels from the 1st to the 99th percentile of the non-zero voxels,
// so that one hot voxel or a wide background leave the anatomy visible.
void intensity_window(const Volume& v, float& lo, float& hi) {
    std::vector<float> values;
    // Sampling bounds the cost on large grids: 256 x 256 x 256 voxels give a step of 83 and about
    // 202,000 samples.
    const size_t step = std::max<size_t>(1, v.data.size() / 200000);
    for (size_t i = 0; i < v.data.size(); i += step)
        if (v.data[i] != 0.0f && std::isfinite(v.data[i])) values.push_back(v.data[i]);
    lo = 0.0f;
    hi = 1.0f;
    if (values.empty()) return;
    auto at = [&](double q) {
        // The rank is rounded down: with 101 values, 0.01 picks index 1 and 0.99 picks index 99.
        // Reordering by nth_element does not disturb the second call, which needs the same values
        // in any order.
        const size_t k = static_cast<size_t>(q * static_cast<double>(values.size() - 1));
        std::nth_element(values.begin(), values.begin() + k, values.end());
        return values[k];
    };
    lo = at(0.01);
    hi = at(0.99);
    // A constant image would give equal bounds, and the grey scaling divides by their difference.
    if (!(hi > lo)) hi = lo + 1.0f;
}

// The centroid of the brain labels, else of all non-background labels, else
// the middle of the grid: the slices then cut through what matters.
std::array<int64_t, 3> slice_centre(const std::vector<uint8_t>& labels, const Extents& d,
                                    const std::vector<ClassInfo>& legend) {
    // The second pass runs only when the first found no brain voxel.
    for (int pass = 0; pass < 2; ++pass) {
        double sum[3] = {0, 0, 0};
        double n = 0;
        for (int64_t z = 0; z < d[0]; ++z)
            for (int64_t y = 0; y < d[1]; ++y)
                for (int64_t x = 0; x < d[2]; ++x) {
                    const uint8_t l = labels[static_cast<size_t>((z * d[1] + y) * d[2] + x)];
                    if (l >= legend.size()) continue;
                    const Tissue t = legend[l].tissue;
                    if (pass == 0 ? !is_brain(t) : t == Tissue::background) continue;
                    sum[0] += static_cast<double>(x), sum[1] += static_cast<double>(y), sum[2] += static_cast<double>(z);
                    n += 1;
                }
        // A mean of valid indices stays within the grid after rounding, so the result can index a
        // slice directly.
        if (n > 0) return {std::llround(sum[0] / n), std::llround(sum[1] / n), std::llround(sum[2] / n)};
    }
    return {d[2] / 2, d[1] / 2, d[0] / 2};
}

}  // namespace

Raster render_qc(const Volume& image, const std::vector<uint8_t>& labels, const std::array<float, 3>& spacing,
                 const std::vector<ClassInfo>& legend, const std::string& title) {
    const Extents d = {image.nz, image.ny, image.nx};
    // Reordered to x, y, z so that one axis number serves both extents and spacing.
    const int64_t n_xyz[3] = {d[2], d[1], d[0]};
    double fov_mm = 0.0;
    for (int a = 0; a < 3; ++a) fov_mm = std::max(fov_mm, static_cast<double>(n_xyz[a]) * spacing[a]);
    // The longest side sets the scale for all panels: 256 mm over 240 pixels is about 1.067 mm per
    // pixel, so a 176 mm side gets 165 pixels.
    const double pixel_mm = fov_mm > 0.0 ? fov_mm / kPanelPixels : 1.0;
    const std::array<int64_t, 3> c = slice_centre(labels, d, legend);
    const Panel panels[3] = {{0, 1, 2, c[2], "AXIAL"}, {0, 2, 1, c[1], "CORONAL"}, {1, 2, 0, c[0], "SAGITTAL"}};
    float lo = 0.0f, hi = 1.0f;
    intensity_window(image, lo, hi);

    int widths[3], heights[3];
    int panels_width = 0, panels_height = 0;
    for (int p = 0; p < 3; ++p) {
        widths[p] = std::max(1, static_cast<int>(std::lround(n_xyz[panels[p].across] * spacing[panels[p].across] / pixel_mm)));
        heights[p] = std::max(1, static_cast<int>(std::lround(n_xyz[panels[p].up] * spacing[panels[p].up] / pixel_mm)));
        panels_width += widths[p] + (p ? kMargin : 0);
        panels_height = std::max(panels_height, heights[p]);
    }

    std::vector<bool> present(legend.size(), false);
    for (uint8_t l : labels)
        if (l < present.size()) present[l] = true;
    const int line = kGlyphHeight * kTextScale + 8;
    const int swatch = kGlyphHeight * kTextScale;
    int legend_entries = 0;
    int entry_width = 0;
    for (size_t k = 0; k < legend.size(); ++k) {
        // The drawing loop at the end must skip the same classes, or its rows will not match the
        // height reserved here.
        if (!present[k] || legend[k].tissue == Tissue::background) continue;
        ++legend_entries;
        entry_width = std::max(entry_width, swatch + 6 + text_width(legend[k].name, kTextScale) + 16);
    }
    const int width = std::max(panels_width, text_width(title, kTextScale)) + 2 * kMargin;
    const int per_row = std::max(1, entry_width > 0 ? (width - 2 * kMargin) / entry_width : 1);
    // Rounds up: 7 entries at 3 per row need 3 rows.
    const int legend_rows = (legend_entries + per_row - 1) / per_row;
    const int panels_top = kMargin + line + line;  // title, then panel names
    const int height = panels_top + panels_height + kMargin + legend_rows * line + kMargin;
    Raster r(width, height, kBackdrop);
    draw_text(r, kMargin, kMargin, title, kInk, kTextScale);

    int left = kMargin;
    for (int p = 0; p < 3; ++p) {
        const Panel& P = panels[p];
        draw_text(r, left, kMargin + line, P.name, kInk, kTextScale);
        // Shorter panels are pushed down so that all three share a bottom edge.
        const int top = panels_top + (panels_height - heights[p]);
        for (int row = 0; row < heights[p]; ++row) {
            // Nearest voxel to the pixel centre; the top row is the largest
            // coordinate on the upward axis.
            const double up_mm = (heights[p] - row - 0.5) * pixel_mm;
            // The clamp matters when a side rounds up: 10.5 pixels become 11, and the last centre
            // falls exactly on the far edge, one index past the last voxel.
            const int64_t u = std::min<int64_t>(n_xyz[P.up] - 1, static_cast<int64_t>(up_mm / spacing[P.up]));
            for (int col = 0; col < widths[p]; ++col) {
                const double across_mm = (col + 0.5) * pixel_mm;
                const int64_t a = std::min<int64_t>(n_xyz[P.across] - 1,
                                                    static_cast<int64_t>(across_mm / spacing[P.across]));
                int64_t xyz[3];
                xyz[P.across] = a;
                xyz[P.up] = u;
                xyz[P.fixed] = P.at;
                const size_t i = static_cast<size_t>((xyz[2] * d[1] + xyz[1]) * d[2] + xyz[0]);
                const float v = image.data[i];
                // Values outside the window saturate to black or white, and non-finite ones are
                // drawn black.
                const double g = std::isfinite(v) ? std::clamp((v - lo) / (hi - lo), 0.0f, 1.0f) * 255.0 : 0.0;
                double px[3] = {g, g, g};
                const uint8_t l = labels[i];
                // Background and labels beyond the legend leave the plain grey. Otherwise grey 100
                // under a colour channel of 200 gives 0.55 * 100 + 0.45 * 200 = 145.
                if (l < legend.size() && legend[l].tissue != Tissue::background)
                    for (int ch = 0; ch < 3; ++ch)
                        px[ch] = (1.0 - kOverlayAlpha) * px[ch] + kOverlayAlpha * legend[l].rgb[ch];
                r.set(left + col, top + row,
                      {static_cast<uint8_t>(std::lround(px[0])), static_cast<uint8_t>(std::lround(px[1])),
                       static_cast<uint8_t>(std::lround(px[2]))});
            }
        }
        // Which way the panel runs, at its lower corners.
        const char* ends = P.across == 0 ? "LR" : "PA";
        const int letters_y = top + heights[p] - kGlyphHeight * kTextScale - 2;
        draw_text(r, left + 2, letters_y, std::string(1, ends[0]), kInk, kTextScale);
        draw_text(r, left + widths[p] - text_width("R", kTextScale) - 1, letters_y, std::string(1, ends[1]), kInk,
                  kTextScale);
        left += widths[p] + kMargin;
    }

    int entry = 0;
    const int legend_top = panels_top + panels_height + kMargin;
    for (size_t k = 0; k < legend.size(); ++k) {
        if (!present[k] || legend[k].tissue == Tissue::background) continue;
        // Entries fill row by row: at 3 per row, entry 4 lands in column 1 of row 1, counting from
        // 0.
        const int x = kMargin + (entry % per_row) * entry_width;
        const int y = legend_top + (entry / per_row) * line;
        r.fill(x, y, swatch, swatch, legend[k].rgb);
        draw_text(r, x + swatch + 6, y, legend[k].name, kInk, kTextScale);
        // Advances only for drawn classes, so skipped ones leave no gap.
        ++entry;
    }
    return r;
}

}  // namespace korv
