#include "core/intensity_refinement.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <omp.h>

#include "core/korv_log.h"
#include "core/onnx_structure.h"

namespace korv {
namespace {

const char kRefinementKey[] = "intensity_refinement";
// The local means are estimated on a grid of cells of about this size:
// at a scale of several millimetres nothing finer is needed, and the cell
// sums take little memory beside the scores.
constexpr double kCellMm = 4.0;
// Voxels where the refined classes hold less probability than this take no
// part in the variances (air, the scalp of a whole head).
constexpr double kLiveMass = 1e-3;
constexpr double kMinVariance = 1e-4;  // of the z-scored intensity

template <class T>
bool parse_number(const std::string& text, T& value) {
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string class_list(const std::vector<int>& classes) {
    std::string s;
    for (int c : classes) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// Gaussian smoothing of a (nz, ny, nx) grid along every axis, zero beyond
// its edges.
void smooth_grid(std::vector<double>& grid, const Extents& n, double sigma) {
    if (sigma <= 0.0) return;
    const int radius = static_cast<int>(std::ceil(3.0 * sigma));
    std::vector<double> kernel(static_cast<size_t>(2 * radius + 1));
    double total = 0.0;
    for (int d = -radius; d <= radius; ++d) total += kernel[d + radius] = std::exp(-0.5 * d * d / (sigma * sigma));
    for (double& k : kernel) k /= total;
    const int64_t stride[3] = {n[1] * n[2], n[2], 1};
    std::vector<double> line;
    for (int axis = 0; axis < 3; ++axis) {
        const int64_t len = n[axis];
        line.resize(static_cast<size_t>(len));
        const int64_t a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
        for (int64_t i = 0; i < n[a1]; ++i)
            for (int64_t j = 0; j < n[a2]; ++j) {
                double* const base = grid.data() + i * stride[a1] + j * stride[a2];
                for (int64_t t = 0; t < len; ++t) line[t] = base[t * stride[axis]];
                for (int64_t t = 0; t < len; ++t) {
                    double sum = 0.0;
                    const int64_t lo = std::max<int64_t>(0, t - radius), hi = std::min<int64_t>(len - 1, t + radius);
                    for (int64_t u = lo; u <= hi; ++u) sum += kernel[u - t + radius] * line[u];
                    base[t * stride[axis]] = sum;
                }
            }
    }
}

// Trilinear position of a voxel among the cell centres along one axis.
struct AxisLerp {
    int64_t i0, i1;
    double f;
};

std::vector<AxisLerp> axis_lerp(int64_t n, int64_t cell, int64_t cells) {
    std::vector<AxisLerp> out(static_cast<size_t>(n));
    for (int64_t v = 0; v < n; ++v) {
        const double u = std::clamp((static_cast<double>(v) + 0.5) / static_cast<double>(cell) - 0.5, 0.0,
                                    static_cast<double>(cells - 1));
        const int64_t i0 = static_cast<int64_t>(u);
        out[v] = {i0, std::min(i0 + 1, cells - 1), u - static_cast<double>(i0)};
    }
    return out;
}

// Smooth fields over a grid of voxels, held as sums over cells of about
// kCellMm: summed per cell, smoothed there, read back at a voxel by
// trilinear interpolation between cell centres. The cell sums and the
// interpolation add about a cell's box and a tent of a cell to the spread,
// which the smoothing leaves out.
class CellGrid {
public:
    CellGrid(const Extents& voxels, float spacing_mm, float sigma_mm) : voxels_(voxels) {
        cell_ = std::max<int64_t>(1, std::lround(kCellMm / spacing_mm));
        for (int k = 0; k < 3; ++k) cells_[k] = (voxels[k] + cell_ - 1) / cell_;
        const double cell_mm = static_cast<double>(cell_) * spacing_mm;
        const double sigma2 = static_cast<double>(sigma_mm) * sigma_mm - cell_mm * cell_mm * (1.0 / 12 + 1.0 / 6);
        sigma_cells_ = sigma2 > 0.0 ? std::sqrt(sigma2) / cell_mm : 0.0;
        lz_ = axis_lerp(voxels[0], cell_, cells_[0]);
        ly_ = axis_lerp(voxels[1], cell_, cells_[1]);
        lx_ = axis_lerp(voxels[2], cell_, cells_[2]);
    }

    int64_t size() const { return cells_[0] * cells_[1] * cells_[2]; }
    int64_t cell() const { return cell_; }
    int64_t slabs() const { return cells_[0]; }
    int64_t cell_of(int64_t cz, int64_t y, int64_t x) const { return (cz * cells_[1] + y / cell_) * cells_[2] + x / cell_; }
    void smooth(std::vector<double>& grid, int64_t offset) const {
        std::vector<double> one(grid.begin() + offset, grid.begin() + offset + size());
        smooth_grid(one, cells_, sigma_cells_);
        std::copy(one.begin(), one.end(), grid.begin() + offset);
    }

    // Cell values g interpolated at voxel (z, y, x).
    double at(const double* g, int64_t z, int64_t y, int64_t x) const {
        const AxisLerp &a = lz_[z], &b = ly_[y], &c = lx_[x];
        double v = 0.0;
        for (int dz = 0; dz < 2; ++dz) {
            const double wz = dz ? a.f : 1.0 - a.f;
            const int64_t iz = dz ? a.i1 : a.i0;
            for (int dy = 0; dy < 2; ++dy) {
                const double wy = wz * (dy ? b.f : 1.0 - b.f);
                const int64_t row = (iz * cells_[1] + (dy ? b.i1 : b.i0)) * cells_[2];
                v += wy * ((1.0 - c.f) * g[row + c.i0] + c.f * g[row + c.i1]);
            }
        }
        return v;
    }

private:
    Extents voxels_;
    Extents cells_{};
    int64_t cell_ = 1;
    double sigma_cells_ = 0.0;
    std::vector<AxisLerp> lz_, ly_, lx_;
};

// Per voxel of `scores`: the probability of each of `classes` against every
// class (softmax over all nc channels), their sum, and the lse of their raw
// scores.
struct VoxelClasses {
    const ClassScores& scores;
    const std::vector<int>& classes;
    int64_t plane;

    void operator()(int64_t i, double* log_q, double& mass, double& lse) const {
        const float* s = scores.data.data() + i;
        double top = -std::numeric_limits<double>::infinity();
        for (int64_t c = 0; c < scores.nc; ++c) top = std::max(top, static_cast<double>(s[c * plane]));
        double all = 0.0;
        for (int64_t c = 0; c < scores.nc; ++c) all += std::exp(static_cast<double>(s[c * plane]) - top);
        double mine = 0.0;
        for (int c : classes) mine += std::exp(static_cast<double>(s[c * plane]) - top);
        lse = top + std::log(mine);
        mass = mine / all;
        for (size_t k = 0; k < classes.size(); ++k) log_q[k] = static_cast<double>(s[classes[k] * plane]) - lse;
    }
};

class Refiner {
public:
    Refiner(const Volume& image, ClassScores& scores, float spacing_mm, const IntensityRefinement& r)
        : image_(image),
          scores_(scores),
          r_(r),
          K_(static_cast<int>(r.classes.size())),
          plane_(scores.nz * scores.ny * scores.nx),
          grid_({scores.nz, scores.ny, scores.nx}, spacing_mm, r.sigma_mm),
          classes_{scores, r.classes, plane_} {}

    void run() {
        bool have_model = false;
        for (int it = 0; it < r_.iterations; ++it) {
            estimate(have_model);
            have_model = true;
            std::swap(model_, next_);
        }
        write_scores();
    }

private:
    // Per class: smoothed cell sums of weight * intensity and of weight,
    // the image-wide weighted mean and the variance.
    struct Model {
        std::vector<double> num, den, mean, variance;
    };

    // The local mean of class k at voxel (z, y, x) under model m; where the
    // class is nowhere near, the image-wide one.
    double local_mean(const Model& m, int k, int64_t z, int64_t y, int64_t x) const {
        const double n = grid_.at(m.num.data() + k * grid_.size(), z, y, x);
        const double d = grid_.at(m.den.data() + k * grid_.size(), z, y, x);
        const double cell = static_cast<double>(grid_.cell());
        const double eps = 1e-3 * cell * cell * cell;
        return (n + eps * m.mean[k]) / (d + eps);
    }

    // Log posterior (up to a constant) of each class at voxel (z, y, x):
    // the prior alone, or with model m's likelihood.
    void log_posterior(const Model* m, int64_t z, int64_t y, int64_t x, const double* log_q, double* a) const {
        for (int k = 0; k < K_; ++k) {
            a[k] = log_q[k];
            if (!m) continue;
            const double r = image_.data[(z * scores_.ny + y) * scores_.nx + x] - local_mean(*m, k, z, y, x);
            a[k] += r_.weight * (-0.5 * r * r / m->variance[k] - 0.5 * std::log(m->variance[k]));
        }
    }

    static void normalise(double* a, int K) {
        const double top = *std::max_element(a, a + K);
        double sum = 0.0;
        for (int k = 0; k < K; ++k) sum += (a[k] = std::exp(a[k] - top));
        for (int k = 0; k < K; ++k) a[k] /= sum;
    }

    // next_ from the posterior under model_ (or the prior alone).
    void estimate(bool have_model) {
        const Model* current = have_model ? &model_ : nullptr;
        const int K = K_;
        const int64_t ncell = grid_.size();
        next_.num.assign(static_cast<size_t>(K * ncell), 0.0);
        next_.den.assign(static_cast<size_t>(K * ncell), 0.0);
        std::vector<double> wsum(K, 0.0), wisum(K, 0.0);
        double* const wsum_p = wsum.data();
        double* const wisum_p = wisum.data();
        // Cell sums, each thread on whole slabs of cells.
#pragma omp parallel for schedule(dynamic) reduction(+ : wsum_p[:K], wisum_p[:K])
        for (int64_t cz = 0; cz < grid_.slabs(); ++cz) {
            std::vector<double> log_q(K), a(K);
            double mass, lse;
            for (int64_t z = cz * grid_.cell(); z < std::min(scores_.nz, (cz + 1) * grid_.cell()); ++z)
                for (int64_t y = 0; y < scores_.ny; ++y)
                    for (int64_t x = 0; x < scores_.nx; ++x) {
                        const int64_t i = (z * scores_.ny + y) * scores_.nx + x;
                        classes_(i, log_q.data(), mass, lse);
                        log_posterior(current, z, y, x, log_q.data(), a.data());
                        normalise(a.data(), K);
                        const double intensity = image_.data[i];
                        const int64_t cell = grid_.cell_of(cz, y, x);
                        for (int k = 0; k < K; ++k) {
                            const double w = a[k] * mass;
                            next_.num[k * ncell + cell] += w * intensity;
                            next_.den[k * ncell + cell] += w;
                            wsum_p[k] += w;
                            wisum_p[k] += w * intensity;
                        }
                    }
        }
        next_.mean.assign(K, 0.0);
        for (int k = 0; k < K; ++k) {
            next_.mean[k] = wsum[k] > 0.0 ? wisum[k] / wsum[k] : 0.0;
            grid_.smooth(next_.num, k * ncell);
            grid_.smooth(next_.den, k * ncell);
        }
        // Variances about the new local means, under the same posterior.
        std::vector<double> r2sum(K, 0.0), livesum(K, 0.0);
        double* const r2_p = r2sum.data();
        double* const live_p = livesum.data();
        next_.variance.assign(K, 1.0);
#pragma omp parallel for schedule(dynamic) reduction(+ : r2_p[:K], live_p[:K])
        for (int64_t z = 0; z < scores_.nz; ++z) {
            std::vector<double> log_q(K), a(K);
            double mass, lse;
            for (int64_t y = 0; y < scores_.ny; ++y)
                for (int64_t x = 0; x < scores_.nx; ++x) {
                    const int64_t i = (z * scores_.ny + y) * scores_.nx + x;
                    classes_(i, log_q.data(), mass, lse);
                    if (mass <= kLiveMass) continue;
                    log_posterior(current, z, y, x, log_q.data(), a.data());
                    normalise(a.data(), K);
                    for (int k = 0; k < K; ++k) {
                        const double w = a[k] * mass;
                        const double r = image_.data[i] - local_mean(next_, k, z, y, x);
                        r2_p[k] += w * r * r;
                        live_p[k] += w;
                    }
                }
        }
        for (int k = 0; k < K; ++k)
            next_.variance[k] = std::max(kMinVariance, livesum[k] > 0.0 ? r2sum[k] / livesum[k] : 1.0);
    }

    // Each class's score becomes lse + log posterior: the classes' total
    // (their lse) is unchanged, so is every other class.
    void write_scores() {
        const int K = K_;
#pragma omp parallel for schedule(dynamic)
        for (int64_t z = 0; z < scores_.nz; ++z) {
            std::vector<double> log_q(K), a(K);
            double mass, lse;
            for (int64_t y = 0; y < scores_.ny; ++y)
                for (int64_t x = 0; x < scores_.nx; ++x) {
                    const int64_t i = (z * scores_.ny + y) * scores_.nx + x;
                    classes_(i, log_q.data(), mass, lse);
                    log_posterior(&model_, z, y, x, log_q.data(), a.data());
                    const double top = *std::max_element(a.begin(), a.end());
                    double sum = 0.0;
                    for (int k = 0; k < K; ++k) sum += std::exp(a[k] - top);
                    const double log_total = top + std::log(sum);
                    for (int k = 0; k < K; ++k)
                        scores_.data[r_.classes[k] * plane_ + i] = static_cast<float>(lse + a[k] - log_total);
                }
        }
    }

    const Volume& image_;
    ClassScores& scores_;
    const IntensityRefinement& r_;
    const int K_;
    const int64_t plane_;
    const CellGrid grid_;
    const VoxelClasses classes_;
    Model model_, next_;
};

// The smooth multiplicative field b of an image whose classes, on their own,
// would each have one intensity: I = b * mean_k + noise. Estimated from the
// probabilities of the refined classes where they hold most of a voxel, by
// weighted least squares per neighbourhood of about bias_mm, alternating
// with the class means and variances of the corrected image.
class BiasEstimate {
public:
    BiasEstimate(const Volume& image, const ClassScores& scores, float spacing_mm, const IntensityRefinement& r,
                 const ZScore& z)
        : image_(image),
          scores_(scores),
          r_(r),
          z_(z),
          K_(static_cast<int>(r.classes.size())),
          grid_({scores.nz, scores.ny, scores.nx}, spacing_mm, r.bias_mm),
          classes_{scores, r.classes, scores.nz * scores.ny * scores.nx} {}

    // Divides the original intensities of `image` by the field, scaled to a
    // mean of 1 over the brain, and z-scores them as before. Returns the
    // field's least and largest value over the brain; nothing changes (and
    // {1, 1} comes back) when the brain holds no positive class mean.
    std::pair<double, double> correct(Volume& image) {
        collect();
        for (int it = 0; it < kRounds; ++it)
            if (!round(it > 0)) return {1.0, 1.0};
        // The scale of the field against the class means is free: the
        // field's mean over the brain is 1.
        double sum = 0.0, weight = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for_live([&](int64_t, int64_t z, int64_t y, int64_t x, const float* p) {
            double mass = 0.0;
            for (int k = 0; k < K_; ++k) mass += p[k];
            const double b = field(z, y, x);
            sum += mass * b;
            weight += mass;
            lo = std::min(lo, b);
            hi = std::max(hi, b);
        });
        if (weight <= 0.0 || !(sum > 0.0)) return {1.0, 1.0};
        const double scale = sum / weight;
        const int64_t ny = scores_.ny, nx = scores_.nx;
#pragma omp parallel for schedule(static)
        for (int64_t z = 0; z < scores_.nz; ++z)
            for (int64_t y = 0; y < ny; ++y)
                for (int64_t x = 0; x < nx; ++x) {
                    const int64_t i = (z * ny + y) * nx + x;
                    const double corrected = original(i) * scale / field(z, y, x);
                    image.data[i] = static_cast<float>((corrected - z_.mean) / z_.std_dev);
                }
        return {lo / scale, hi / scale};
    }

private:
    static constexpr int kRounds = 3;
    // Voxels mostly of the refined classes; partial voxels at the brain's
    // edge would pull the field towards the background.
    static constexpr double kBrainMass = 0.5;

    double original(int64_t i) const { return static_cast<double>(image_.data[i]) * z_.std_dev + z_.mean; }

    double field(int64_t z, int64_t y, int64_t x) const {
        if (num_.empty()) return 1.0;
        return (grid_.at(num_.data(), z, y, x) + eps_) / (grid_.at(den_.data(), z, y, x) + eps_);
    }

    // The voxels the field is estimated from, with the probabilities of
    // the classes there, collected once (the scores do not change).
    void collect() {
        const int64_t nz = scores_.nz, ny = scores_.ny, nx = scores_.nx;
        std::vector<std::vector<int64_t>> index(static_cast<size_t>(nz));
        std::vector<std::vector<float>> probability(static_cast<size_t>(nz));
#pragma omp parallel for schedule(dynamic)
        for (int64_t z = 0; z < nz; ++z) {
            std::vector<double> p(K_);
            double mass, lse;
            for (int64_t y = 0; y < ny; ++y)
                for (int64_t x = 0; x < nx; ++x) {
                    const int64_t i = (z * ny + y) * nx + x;
                    classes_(i, p.data(), mass, lse);
                    if (mass <= kBrainMass) continue;
                    index[z].push_back(i);
                    for (double v : p) probability[z].push_back(static_cast<float>(std::exp(v) * mass));
                }
        }
        for (int64_t z = 0; z < nz; ++z) {
            live_.insert(live_.end(), index[z].begin(), index[z].end());
            p_.insert(p_.end(), probability[z].begin(), probability[z].end());
        }
    }

    // body(n, i, z, y, x, probabilities of the classes) over the collected
    // voxels, in order, on one thread.
    template <class Body>
    void for_live(const Body& body) const {
        const int64_t plane_yx = scores_.ny * scores_.nx;
        for (size_t n = 0; n < live_.size(); ++n) {
            const int64_t i = live_[n];
            const int64_t z = i / plane_yx, y = (i % plane_yx) / scores_.nx, x = i % scores_.nx;
            body(i, z, y, x, &p_[n * K_]);
        }
    }

    // One round: class statistics of the image corrected by the current
    // field, then the new field. False when a class mean is not positive
    // (a multiplicative field then means nothing).
    bool round(bool have_field) {
        if (!have_field) num_.clear();
        std::vector<double> w(K_, 0.0), wj(K_, 0.0), wjj(K_, 0.0);
        for_live([&](int64_t i, int64_t z, int64_t y, int64_t x, const float* p) {
            const double j = original(i) / field(z, y, x);
            for (int k = 0; k < K_; ++k) {
                w[k] += p[k];
                wj[k] += p[k] * j;
                wjj[k] += p[k] * j * j;
            }
        });
        std::vector<double> mean(K_), inv_var(K_);
        for (int k = 0; k < K_; ++k) {
            if (!(w[k] > 0.0)) return false;
            mean[k] = wj[k] / w[k];
            if (!(mean[k] > 0.0)) return false;
            const double var = std::max(wjj[k] / w[k] - mean[k] * mean[k], 1e-12 * mean[k] * mean[k]);
            inv_var[k] = 1.0 / var;
        }
        std::vector<double> num(static_cast<size_t>(grid_.size()), 0.0), den(num.size(), 0.0);
        for_live([&](int64_t i, int64_t z, int64_t y, int64_t x, const float* p) {
            const int64_t cell = grid_.cell_of(z / grid_.cell(), y, x);
            for (int k = 0; k < K_; ++k) {
                num[cell] += p[k] * original(i) * mean[k] * inv_var[k];
                den[cell] += p[k] * mean[k] * mean[k] * inv_var[k];
            }
        });
        grid_.smooth(num, 0);
        grid_.smooth(den, 0);
        const double top = *std::max_element(den.begin(), den.end());
        if (!(top > 0.0)) return false;
        // Far from the brain both sums fade and the field returns to 1.
        eps_ = 1e-3 * top;
        num_ = std::move(num);
        den_ = std::move(den);
        return true;
    }

    const Volume& image_;
    const ClassScores& scores_;
    const IntensityRefinement& r_;
    const ZScore z_;
    const int K_;
    const CellGrid grid_;
    const VoxelClasses classes_;
    std::vector<int64_t> live_;
    std::vector<float> p_;  // K per voxel of live_
    std::vector<double> num_, den_;
    double eps_ = 0.0;
};

}  // namespace

std::optional<IntensityRefinement> parse_intensity_refinement(const std::string& text) {
    std::istringstream in(text);
    std::map<std::string, std::string> fields;
    for (std::string token; in >> token;) {
        const size_t eq = token.find('=');
        if (eq == std::string::npos || eq == 0) return std::nullopt;
        if (!fields.emplace(token.substr(0, eq), token.substr(eq + 1)).second) return std::nullopt;
    }
    for (const auto& [key, value] : fields)
        if (key != "classes" && key != "sigma_mm" && key != "weight" && key != "iterations" && key != "bias_mm" &&
            key != "passes")
            return std::nullopt;
    if (!fields.count("classes") || !fields.count("sigma_mm") || !fields.count("weight") ||
        !fields.count("iterations") || fields.count("bias_mm") != fields.count("passes"))
        return std::nullopt;
    IntensityRefinement r;
    std::string list = fields["classes"];
    for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        int c = -1;
        if (!parse_number(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start), c) ||
            c < 0 || std::find(r.classes.begin(), r.classes.end(), c) != r.classes.end())
            return std::nullopt;
        r.classes.push_back(c);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (r.classes.size() < 2) return std::nullopt;
    double sigma = 0.0, weight = 0.0;
    if (!parse_number(fields["sigma_mm"], sigma) || !parse_number(fields["weight"], weight) ||
        !parse_number(fields["iterations"], r.iterations))
        return std::nullopt;
    if (!std::isfinite(sigma) || !std::isfinite(weight) || sigma <= 0.0 || weight <= 0.0 || sigma > 1e4 ||
        weight > 1e4 || r.iterations < 1 || r.iterations > 10)
        return std::nullopt;
    r.sigma_mm = static_cast<float>(sigma);
    r.weight = static_cast<float>(weight);
    if (fields.count("bias_mm")) {
        double bias = 0.0;
        if (!parse_number(fields["bias_mm"], bias) || !parse_number(fields["passes"], r.passes)) return std::nullopt;
        if (!std::isfinite(bias) || bias <= 0.0 || bias > 1e4 || r.passes < 1 || r.passes > 4) return std::nullopt;
        r.bias_mm = static_cast<float>(bias);
    }
    return r;
}

std::optional<IntensityRefinement> ensemble_intensity_refinement(const std::vector<std::string>& model_paths,
                                                                 int64_t nc) {
    std::vector<std::optional<std::string>> texts;
    for (const std::string& path : model_paths) {
        const std::optional<std::string> bytes = read_model_file(path);
        if (!bytes) throw std::runtime_error("cannot read model file " + path);
        texts.push_back(
            onnx_metadata_value(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size(), kRefinementKey));
    }
    if (std::none_of(texts.begin(), texts.end(), [](const auto& t) { return t.has_value(); })) return std::nullopt;
    std::string listing;
    for (size_t m = 0; m < model_paths.size(); ++m)
        listing += (listing.empty() ? "" : ", ") + file_name(model_paths[m]) + " " +
                   (texts[m] ? "'" + *texts[m] + "'" : std::string("none"));
    if (!std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return t == texts.front(); })) {
        log_warn("the models declare different intensity refinements (%s): the scores are not refined",
                 listing.c_str());
        return std::nullopt;
    }
    std::optional<IntensityRefinement> r = parse_intensity_refinement(*texts.front());
    const bool in_range =
        r && std::all_of(r->classes.begin(), r->classes.end(), [&](int c) { return c < nc; });
    if (!in_range) {
        log_warn("the models declare intensity_refinement '%s', which is not a refinement of classes below %ld: "
                 "the scores are not refined",
                 texts.front()->c_str(), static_cast<long>(nc));
        return std::nullopt;
    }
    char bias[96] = "";
    if (r->passes > 1)
        std::snprintf(bias, sizeof bias, "; the networks run %d times, on the image corrected for a bias field (%g mm)",
                      r->passes, static_cast<double>(r->bias_mm));
    log_tag("refine", "classes %s by the image's own intensities (local means within %g mm, weight %g, "
            "%d iterations)%s, declared by the model%s",
            class_list(r->classes).c_str(), static_cast<double>(r->sigma_mm), static_cast<double>(r->weight),
            r->iterations, bias, model_paths.size() == 1 ? "" : "s");
    return r;
}

void refine_with_intensities(const Volume& image, ClassScores& scores, float spacing_mm,
                             const IntensityRefinement& refinement) {
    const int64_t plane = scores.nz * scores.ny * scores.nx;
    if (plane == 0 || plane != static_cast<int64_t>(image.data.size())) return;
    Refiner(image, scores, spacing_mm, refinement).run();
}

std::pair<double, double> correct_bias_field(Volume& image, const ClassScores& scores, float spacing_mm,
                                             const IntensityRefinement& refinement, const ZScore& z) {
    const int64_t plane = scores.nz * scores.ny * scores.nx;
    if (plane == 0 || plane != static_cast<int64_t>(image.data.size()) || refinement.bias_mm <= 0.0f) return {1.0, 1.0};
    return BiasEstimate(image, scores, spacing_mm, refinement, z).correct(image);
}

}  // namespace korv
