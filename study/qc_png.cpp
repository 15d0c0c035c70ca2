#include "study/qc_png.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace korv {
namespace {

const Rgb kBackdrop = {16, 16, 16};
const Rgb kInk = {235, 235, 235};
const Rgb kShadow = {0, 0, 0};
constexpr int kMargin = 12;
constexpr int kPairGap = 4;  // between a slice's image and its labels
constexpr int kTextScale = 2;
// Longest side of the field of view, in pixels: a cortical ribbon stays
// visible at 1 mm, and a page of hundreds of pictures stays light.
constexpr double kPanelPixels = 192.0;
// Half label colour, half anatomy: the tissue is told by its hue, the
// anatomy under it still shows, and the image beside it shows it bare.
constexpr double kOverlayAlpha = 0.5;
// Where the slices of each view cut the brain: at these fractions of its
// extent along the view's axis.
constexpr double kSliceAt[3] = {0.3, 0.5, 0.7};
// Scale bar lengths to choose from, mm.
constexpr int kBarMm[] = {5, 10, 20, 50, 100, 200};

struct View {
    // Canonical axis drawn left to right, and bottom to top; `fixed` is
    // the axis the slices cut.
    int across, up, fixed;
    const char* name;
    const char* ends;  // letters at the left and right lower corners
};
// Axial and coronal with the subject's right on the right, sagittal with
// anterior on the right; superior and anterior up.
const View kViews[3] = {{0, 1, 2, "axial", "LR"}, {0, 2, 1, "coronal", "LR"}, {1, 2, 0, "sagittal", "PA"}};

// Grey levels from the 1st to the 99th percentile of the non-zero voxels,
// so that one hot voxel or a wide background leave the anatomy visible.
void intensity_window(const Volume& v, float& lo, float& hi) {
    std::vector<float> values;
    const size_t step = std::max<size_t>(1, v.data.size() / 200000);
    for (size_t i = 0; i < v.data.size(); i += step)
        if (v.data[i] != 0.0f && std::isfinite(v.data[i])) values.push_back(v.data[i]);
    lo = 0.0f;
    hi = 1.0f;
    if (values.empty()) return;
    auto at = [&](double q) {
        const size_t k = static_cast<size_t>(q * static_cast<double>(values.size() - 1));
        std::nth_element(values.begin(), values.begin() + k, values.end());
        return values[k];
    };
    lo = at(0.01);
    hi = at(0.99);
    if (!(hi > lo)) hi = lo + 1.0f;
}

// First and last voxel along canonical x, y, z of the brain labels, else of
// all non-background labels, else the whole grid: the slices then cut
// through what matters.
std::array<std::array<int64_t, 2>, 3> label_extent(const std::vector<uint8_t>& labels, const Extents& d,
                                                   const std::vector<ClassInfo>& legend) {
    for (int pass = 0; pass < 2; ++pass) {
        std::array<std::array<int64_t, 2>, 3> e = {{{d[2], -1}, {d[1], -1}, {d[0], -1}}};
        for (int64_t z = 0; z < d[0]; ++z)
            for (int64_t y = 0; y < d[1]; ++y)
                for (int64_t x = 0; x < d[2]; ++x) {
                    const uint8_t l = labels[static_cast<size_t>((z * d[1] + y) * d[2] + x)];
                    if (l >= legend.size()) continue;
                    const Tissue t = legend[l].tissue;
                    if (pass == 0 ? !is_brain(t) : t == Tissue::background) continue;
                    const int64_t xyz[3] = {x, y, z};
                    for (int a = 0; a < 3; ++a) e[a] = {std::min(e[a][0], xyz[a]), std::max(e[a][1], xyz[a])};
                }
        if (e[0][1] >= 0) return e;
    }
    return {{{0, d[2] - 1}, {0, d[1] - 1}, {0, d[0] - 1}}};
}

// The longest bar of kBarMm that fits in `max_pixels`, and its pixels.
int scale_bar(double pixel_mm, int max_pixels, int& pixels) {
    int mm = kBarMm[0];
    for (int candidate : kBarMm)
        if (candidate / pixel_mm <= max_pixels) mm = candidate;
    pixels = std::max(1, static_cast<int>(std::lround(mm / pixel_mm)));
    return mm;
}

// Ink with a dark outline: readable over bright scalp as over background.
void draw_outlined(Raster& r, int x, int y, const std::string& text) {
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (dx != 0 || dy != 0) draw_text(r, x + dx, y + dy, text, kShadow, kTextScale);
    draw_text(r, x, y, text, kInk, kTextScale);
}

}  // namespace

Raster render_qc(const Volume& image, const std::vector<uint8_t>& labels, const std::array<float, 3>& spacing,
                 const std::vector<ClassInfo>& legend, const std::string& title) {
    const Extents d = {image.nz, image.ny, image.nx};
    const int64_t n_xyz[3] = {d[2], d[1], d[0]};
    double fov_mm = 0.0;
    for (int a = 0; a < 3; ++a) fov_mm = std::max(fov_mm, static_cast<double>(n_xyz[a]) * spacing[a]);
    const double pixel_mm = fov_mm > 0.0 ? fov_mm / kPanelPixels : 1.0;
    const std::array<std::array<int64_t, 2>, 3> extent = label_extent(labels, d, legend);
    float lo = 0.0f, hi = 1.0f;
    intensity_window(image, lo, hi);

    // One pixel size for every panel, so that anisotropic voxels keep their
    // proportions and one scale bar measures them all.
    int widths[3], heights[3];
    int picture_width = 0;
    for (int v = 0; v < 3; ++v) {
        const View& V = kViews[v];
        widths[v] = std::max(1, static_cast<int>(std::lround(n_xyz[V.across] * spacing[V.across] / pixel_mm)));
        heights[v] = std::max(1, static_cast<int>(std::lround(n_xyz[V.up] * spacing[V.up] / pixel_mm)));
        picture_width = std::max(picture_width, 3 * (2 * widths[v] + kPairGap) + 4 * kMargin);
    }

    std::vector<bool> present(legend.size(), false);
    for (uint8_t l : labels)
        if (l < present.size()) present[l] = true;
    const int line = kGlyphHeight * kTextScale + 8;
    const int swatch = kGlyphHeight * kTextScale;
    int legend_entries = 0;
    int entry_width = 0;
    for (size_t k = 0; k < legend.size(); ++k) {
        if (!present[k] || legend[k].tissue == Tissue::background) continue;
        ++legend_entries;
        entry_width = std::max(entry_width, swatch + 6 + text_width(legend[k].name, kTextScale) + 16);
    }
    int bar_pixels = 0;
    const int bar_mm = scale_bar(pixel_mm, std::max(20, widths[0] / 2), bar_pixels);
    const std::string bar_text = std::to_string(bar_mm) + " mm";
    const int bar_block = text_width(bar_text, kTextScale) + 8 + bar_pixels;
    const int width = std::max(picture_width, text_width(title, kTextScale) + 24 + bar_block + 2 * kMargin);
    const int per_row = std::max(1, entry_width > 0 ? (width - 2 * kMargin) / entry_width : 1);
    const int legend_rows = (legend_entries + per_row - 1) / per_row;
    int height = kMargin + line;  // title
    for (int v = 0; v < 3; ++v) height += line + heights[v] + kMargin;
    height += legend_rows * line + kMargin;
    Raster r(width, height, kBackdrop);
    draw_text(r, kMargin, kMargin, title, kInk, kTextScale);

    // The scale bar, top right: its length in mm, then the bar with end ticks.
    const int bar_right = width - kMargin;
    const int bar_left = bar_right - bar_pixels;
    const int bar_y = kMargin + kGlyphHeight * kTextScale - 3;
    draw_text(r, bar_left - 8 - text_width(bar_text, kTextScale), kMargin, bar_text, kInk, kTextScale);
    r.fill(bar_left, bar_y, bar_pixels, 3, kInk);
    r.fill(bar_left, bar_y - 6, 2, 9, kInk);
    r.fill(bar_right - 2, bar_y - 6, 2, 9, kInk);

    int top = kMargin + line;
    for (int v = 0; v < 3; ++v) {
        const View& V = kViews[v];
        const int w = widths[v], h = heights[v];
        const int64_t first = extent[V.fixed][0], last = extent[V.fixed][1];
        for (int s = 0; s < 3; ++s) {
            const int64_t at = first + std::llround(kSliceAt[s] * static_cast<double>(last - first));
            const int left = kMargin + s * (2 * w + kPairGap + kMargin);
            char caption[48];
            std::snprintf(caption, sizeof caption, "%s %.0f%%", V.name, 100.0 * kSliceAt[s]);
            draw_text(r, left, top, caption, kInk, kTextScale);
            const int panel_top = top + line;
            for (int row = 0; row < h; ++row) {
                // Nearest voxel to the pixel centre; the top row is the
                // largest coordinate on the upward axis.
                const double up_mm = (h - row - 0.5) * pixel_mm;
                const int64_t u = std::min<int64_t>(n_xyz[V.up] - 1, static_cast<int64_t>(up_mm / spacing[V.up]));
                for (int col = 0; col < w; ++col) {
                    const double across_mm = (col + 0.5) * pixel_mm;
                    const int64_t a = std::min<int64_t>(n_xyz[V.across] - 1,
                                                        static_cast<int64_t>(across_mm / spacing[V.across]));
                    int64_t xyz[3];
                    xyz[V.across] = a;
                    xyz[V.up] = u;
                    xyz[V.fixed] = at;
                    const size_t i = static_cast<size_t>((xyz[2] * d[1] + xyz[1]) * d[2] + xyz[0]);
                    const float value = image.data[i];
                    const double g =
                        std::isfinite(value) ? std::clamp((value - lo) / (hi - lo), 0.0f, 1.0f) * 255.0 : 0.0;
                    const uint8_t grey = static_cast<uint8_t>(std::lround(g));
                    r.set(left + col, panel_top + row, {grey, grey, grey});
                    double px[3] = {g, g, g};
                    const uint8_t l = labels[i];
                    if (l < legend.size() && legend[l].tissue != Tissue::background)
                        for (int ch = 0; ch < 3; ++ch)
                            px[ch] = (1.0 - kOverlayAlpha) * px[ch] + kOverlayAlpha * legend[l].rgb[ch];
                    r.set(left + w + kPairGap + col, panel_top + row,
                          {static_cast<uint8_t>(std::lround(px[0])), static_cast<uint8_t>(std::lround(px[1])),
                           static_cast<uint8_t>(std::lround(px[2]))});
                }
            }
            // Which way the image runs, at its lower corners (the labels
            // beside it run the same way).
            const int letters_y = panel_top + h - kGlyphHeight * kTextScale - 2;
            draw_outlined(r, left + 2, letters_y, std::string(1, V.ends[0]));
            draw_outlined(r, left + w - text_width("R", kTextScale) - 2, letters_y, std::string(1, V.ends[1]));
        }
        top += line + h + kMargin;
    }

    int entry = 0;
    for (size_t k = 0; k < legend.size(); ++k) {
        if (!present[k] || legend[k].tissue == Tissue::background) continue;
        const int x = kMargin + (entry % per_row) * entry_width;
        const int y = top + (entry / per_row) * line;
        r.fill(x, y, swatch, swatch, legend[k].rgb);
        draw_text(r, x + swatch + 6, y, legend[k].name, kInk, kTextScale);
        ++entry;
    }
    return r;
}

}  // namespace korv
