#include "core/inference/intensity_refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <omp.h>

#include "core/base/fresh_pages.h"
#include "core/base/korv_log.h"
#include "core/inference/cell_grid.h"
#include "core/models/onnx_structure.h"

namespace korv {
namespace {

// Voxels where the refined classes hold less probability than this take no
// part in the variances (air, the scalp of a whole head).
constexpr double kLiveMass = 1e-3;
// The least variance of a class, of the z-scored intensity (a standard
// deviation of 1 % of the image's): a tissue in an MR image spreads by
// far more, so the floor binds only where a class holds one intensity (a
// noiseless phantom, a constant patch), whose likelihood it keeps finite.
constexpr double kMinVariance = 1e-4;
// The variance of a class with no weight anywhere: the z-scored image's
// own.
constexpr double kUnseenClassVariance = 1.0;
// The image-wide mean of a class enters its local mean with the weight of
// this share of a cell full of the class (at 1 mm, 4^3 voxels: 0.064 of a
// voxel): a class nowhere near a voxel takes its image-wide mean there
// instead of 0/0, and a class present with the probability of a single
// voxel nearby already outweighs it.
constexpr double kImageMeanCellShare = 1e-3;
// The brain, for the bias field: voxels mostly of the refined classes;
// partial voxels at its edge would pull the field towards the background.
constexpr double kBrainMass = 0.5;
// Fits of the field before each further run of the networks, each on the
// scores refined with the image as the last fit corrected it: the
// networks' errors under a bias field follow the field, so the first fit
// falls short. On evaluate.py's 1.5 T-like ICBM the second fit gained
// 0.008 / 0.013 on grey / white matter, most of what a third run of the
// networks gains (0.011 / 0.017), at no cost on clean images.
constexpr int kFieldFits = 2;
// Rounds of one fit, alternating the class means and variances of the
// image as the last round corrected it with the field they imply: on
// ch2bet with the shipped networks one round leaves 660 of 1.7 million
// labels different from three, two rounds 37, and a fourth changes 3.
constexpr int kFieldRounds = 3;
// The least variance of a class's corrected intensities, against its mean
// squared: a standard deviation of a millionth of the mean, about ten
// steps of a float's precision, so that a class of one intensity keeps a
// finite weight in the fit.
constexpr double kMinRelativeVariance = 1e-12;
// Both sums of the field are raised by this share of the largest weight
// sum: where the brain's weight has faded below a thousandth of its peak
// (outside the brain, beyond about 3.7 standard deviations of the field's
// smoothing) the field returns to 1, and inside it moves the field by at
// most 0.1 %.
constexpr double kFieldFade = 1e-3;

// Sums of `width` values over items [0, count), in fixed chunks of
// kSumChunk items, each chunk on one thread into its own partial sums, the
// partials added in chunk order: the same sums, to the bit, on every team
// and in every run. body(begin, end, partial) adds its items' values into
// partial[0..width).
constexpr int64_t kSumChunk = 16384;

template <class Body>
std::vector<double> chunked_sums(int64_t count, int width, const Body& body) {
    const int64_t chunks = (count + kSumChunk - 1) / kSumChunk;
    std::vector<double> partial(static_cast<size_t>(chunks * width), 0.0);
#pragma omp parallel for schedule(static)
    for (int64_t c = 0; c < chunks; ++c)
        body(c * kSumChunk, std::min(count, (c + 1) * kSumChunk), &partial[static_cast<size_t>(c * width)]);
    std::vector<double> sum(static_cast<size_t>(width), 0.0);
    for (int64_t c = 0; c < chunks; ++c)
        for (int j = 0; j < width; ++j) sum[j] += partial[static_cast<size_t>(c * width + j)];
    return sum;
}

// Per voxel of `scores`: the share of `classes` in its probability (softmax
// over all nc channels) and the lse of their raw scores, from one
// exponential per channel, in single precision (the scores are floats, the
// arguments at most 0; the sums are kept in double).
struct VoxelClasses {
    const ClassScores& scores;
    const std::vector<int>& classes;
    int64_t plane;

    // Channels more than this below the top one add less than 1e-43 of it:
    // the constant channels of the shipped networks (-10000) cost no exp.
    static constexpr double kNegligible = -100.0;
    static constexpr int64_t kMaxChannels = 256;  // the option's class count at most

    void operator()(int64_t i, double& mass, double& lse) const {
        const float* s = scores.data.data() + i;
        double top = -std::numeric_limits<double>::infinity();
        for (int64_t c = 0; c < scores.nc; ++c) top = std::max(top, static_cast<double>(s[c * plane]));
        double e[kMaxChannels];
        double all = 0.0;
        for (int64_t c = 0; c < scores.nc; ++c) {
            const double d = static_cast<double>(s[c * plane]) - top;
            all += e[c] = d > kNegligible ? static_cast<double>(std::exp(static_cast<float>(d))) : 0.0;
        }
        double mine = 0.0;
        for (int c : classes) mine += e[c];
        lse = top + std::log(mine);
        mass = mine / all;
    }
};

// The voxels where the refined classes hold more than `threshold` of the
// probability, in voxel order: their share, the lse of the classes' raw
// scores, and the prior in log form. Built once per set of scores; the
// refiners that run on it fill `posterior`. The arrays are sized first and
// then filled in place: no thread allocates, so nothing is left behind in
// per-thread heaps for the networks' next run to sit beside.
struct LiveVoxels {
    std::vector<int64_t> index;
    std::vector<float> mass;
    std::vector<float> lse;
    std::vector<float> log_q;        // K per voxel
    std::vector<float> posterior;    // K per voxel, of the last refiner's model
    std::vector<size_t> slab_start;  // first entry of each slab of `cell` slices, and the end

    LiveVoxels(const ClassScores& scores, const std::vector<int>& classes, double threshold, int64_t cell) {
        const int64_t nz = scores.nz, yx = scores.ny * scores.nx, K = static_cast<int64_t>(classes.size());
        const int64_t plane = nz * yx;
        const VoxelClasses voxel{scores, classes, plane};
        // The softmax once per voxel: its share and lse wait here (NaN:
        // not live) for the voxel's place in the arrays.
        std::vector<float> share_of, lse_of;
        resize_fresh(share_of, static_cast<size_t>(plane));
        resize_fresh(lse_of, static_cast<size_t>(plane));
        std::vector<size_t> start(static_cast<size_t>(nz + 1), 0);
#pragma omp parallel for schedule(dynamic)
        for (int64_t z = 0; z < nz; ++z) {
            size_t count = 0;
            for (int64_t i = z * yx; i < (z + 1) * yx; ++i) {
                double share, voxel_lse;
                voxel(i, share, voxel_lse);
                const bool live = share > threshold;
                share_of[i] = static_cast<float>(share);
                lse_of[i] = live ? static_cast<float>(voxel_lse) : std::numeric_limits<float>::quiet_NaN();
                count += live;
            }
            start[z + 1] = count;
        }
        for (int64_t z = 0; z < nz; ++z) start[z + 1] += start[z];
        resize_fresh(index, start[nz]);
        resize_fresh(mass, start[nz]);
        resize_fresh(lse, start[nz]);
        resize_fresh(log_q, start[nz] * K);
        resize_fresh(posterior, start[nz] * K);
#pragma omp parallel for schedule(static)
        for (int64_t z = 0; z < nz; ++z) {
            size_t n = start[z];
            for (int64_t i = z * yx; i < (z + 1) * yx; ++i) {
                if (std::isnan(lse_of[i])) continue;
                index[n] = i;
                mass[n] = share_of[i];
                lse[n] = lse_of[i];
                for (int64_t k = 0; k < K; ++k) log_q[n * K + k] = scores.data[classes[k] * plane + i] - lse_of[i];
                ++n;
            }
        }
        const int64_t slabs = (nz + cell - 1) / cell;
        slab_start.resize(static_cast<size_t>(slabs + 1));
        for (int64_t c = 0; c <= slabs; ++c) slab_start[c] = start[std::min(nz, c * cell)];
    }
};

// Normalises the log posterior a[0..K) into probabilities. Single
// precision for the exponentials: the arguments are at most 0 and the
// probabilities are kept as floats.
void normalise(double* a, int K) {
    const double top = *std::max_element(a, a + K);
    double sum = 0.0;
    for (int k = 0; k < K; ++k) sum += (a[k] = std::exp(static_cast<float>(a[k] - top)));
    for (int k = 0; k < K; ++k) a[k] /= sum;
}

// Sums of consecutive voxels that fall in one cell, K values each of a
// numerator and a denominator, added to the cell's sums when the voxels
// move on to another cell (class k's sums of cell c at [k * stride + c]).
struct CellRun {
    explicit CellRun(int classes) : K(classes) {}
    void move_to(int64_t next, double* num_sums, double* den_sums, int64_t stride) {
        if (next == cell) return;
        if (cell >= 0)
            for (int k = 0; k < K; ++k) {
                num_sums[k * stride + cell] += num[k];
                den_sums[k * stride + cell] += den[k];
            }
        cell = next;
        std::fill(num, num + K, 0.0);
        std::fill(den, den + K, 0.0);
    }
    const int K;
    int64_t cell = -1;
    double num[kMaxRefinedClasses] = {}, den[kMaxRefinedClasses] = {};
};

class Refiner {
public:
    // `live` holds the voxels of `scores`; the refiner writes its posterior.
    Refiner(const Volume& image, const ClassScores& scores, float spacing_mm, const IntensityRefinement& r,
            LiveVoxels& live)
        : image_(image),
          scores_(scores),
          r_(r),
          K_(static_cast<int>(r.classes.size())),
          plane_(scores.nz * scores.ny * scores.nx),
          grid_(refinement_grid(scores, spacing_mm, r)),
          live_(live) {}

    static CellGrid refinement_grid(const ClassScores& scores, float spacing_mm, const IntensityRefinement& r) {
        return CellGrid({scores.nz, scores.ny, scores.nx}, spacing_mm, r.sigma_mm);
    }

    // The EM steps; then either write_scores or posteriors.
    void run() {
        bool have_model = false;
        for (int it = 0; it < r_.iterations; ++it) {
            estimate(have_model);
            have_model = true;
            std::swap(model_, next_);
        }
    }

    // The live voxels' posterior under the final model, for the bias field.
    void posteriors() {
        const int K = K_;
        const int64_t count = static_cast<int64_t>(live_.index.size());
#pragma omp parallel for schedule(static)
        for (int64_t n = 0; n < count; ++n) {
            double a[kMaxRefinedClasses];
            log_posterior(&model_, static_cast<size_t>(n), weights_at(live_.index[n]), a);
            normalise(a, K);
            for (int k = 0; k < K; ++k) live_.posterior[n * K + k] = static_cast<float>(a[k]);
        }
    }

    // Each class's score in `out` (the scores the refiner was made with)
    // becomes lse + log posterior: the classes' total (their lse) is
    // unchanged, so is every other class.
    void write_scores(ClassScores& out) const {
        const int K = K_;
        const int64_t count = static_cast<int64_t>(live_.index.size());
#pragma omp parallel for schedule(static)
        for (int64_t n = 0; n < count; ++n) {
            const int64_t i = live_.index[n];
            double a[kMaxRefinedClasses];
            log_posterior(&model_, static_cast<size_t>(n), weights_at(i), a);
            const double a_top = *std::max_element(a, a + K);
            float sum = 0.0f;
            for (int k = 0; k < K; ++k) sum += std::exp(static_cast<float>(a[k] - a_top));
            const double shift = static_cast<double>(live_.lse[n]) - a_top - static_cast<double>(std::log(sum));
            for (int k = 0; k < K; ++k) out.data[r_.classes[k] * plane_ + i] = static_cast<float>(a[k] + shift);
        }
    }

private:
    // Per class: smoothed cell sums of weight * intensity and of weight,
    // the image-wide weighted mean, the variance and its log.
    struct Model {
        std::vector<double> num, den, mean, variance, log_variance;
    };

    CellWeights weights_at(int64_t i) const {
        const int64_t yx = scores_.ny * scores_.nx;
        return grid_.weights(i / yx, (i % yx) / scores_.nx, i % scores_.nx);
    }

    // The local mean of class k under model m; where the class is nowhere
    // near, the image-wide one.
    double local_mean(const Model& m, int k, const CellWeights& w) const {
        const double n = w.apply(m.num.data() + k * grid_.size());
        const double d = w.apply(m.den.data() + k * grid_.size());
        const double cell = static_cast<double>(grid_.cell());
        const double eps = kImageMeanCellShare * cell * cell * cell;
        return (n + eps * m.mean[k]) / (d + eps);
    }

    // Log posterior (up to a constant) of each class at live voxel n: the
    // prior alone, or with model m's likelihood.
    void log_posterior(const Model* m, size_t n, const CellWeights& w, double* a) const {
        const float* log_q = &live_.log_q[n * K_];
        const double intensity = image_.data[live_.index[n]];
        for (int k = 0; k < K_; ++k) {
            a[k] = log_q[k];
            if (!m) continue;
            const double r = intensity - local_mean(*m, k, w);
            a[k] += r_.weight * (-0.5 * r * r / m->variance[k] - 0.5 * m->log_variance[k]);
        }
    }

    // next_ from the posterior under model_ (or the prior alone). The cell
    // sums compute the posterior and keep it in the live voxels' array; the
    // variances read it from there.
    void estimate(bool have_model) {
        const Model* current = have_model ? &model_ : nullptr;
        const int K = K_;
        const int64_t ncell = grid_.size();
        next_.num.assign(static_cast<size_t>(K * ncell), 0.0);
        next_.den.assign(static_cast<size_t>(K * ncell), 0.0);
        const int64_t yx = scores_.ny * scores_.nx;
        // Cell sums, each thread on whole slabs of cells; the image-wide
        // sums per slab, added in slab order.
        const int64_t slabs = grid_.slabs();
        std::vector<double> slab_sums(static_cast<size_t>(slabs * 2 * K), 0.0);
#pragma omp parallel for schedule(dynamic)
        for (int64_t cz = 0; cz < slabs; ++cz) {
            double a[kMaxRefinedClasses];
            double wsum_p[kMaxRefinedClasses] = {}, wisum_p[kMaxRefinedClasses] = {};
            // The voxels of a row share a cell a few at a time: their sums
            // gather here and reach the cell once, not one voxel after the
            // other through memory.
            CellRun run(K);
            for (size_t n = live_.slab_start[cz]; n < live_.slab_start[cz + 1]; ++n) {
                const int64_t i = live_.index[n];
                log_posterior(current, n, current ? weights_at(i) : CellWeights{}, a);
                normalise(a, K);
                const double intensity = image_.data[i];
                run.move_to(grid_.cell_of(cz, (i % yx) / scores_.nx, i % scores_.nx), next_.num.data(),
                            next_.den.data(), ncell);
                for (int k = 0; k < K; ++k) {
                    live_.posterior[n * K + k] = static_cast<float>(a[k]);
                    // a[k] to the power purity, by squaring: a chain of
                    // purity - 1 multiplications waits on itself.
                    double pure = 1.0, base = a[k];
                    for (int e = r_.purity; e > 0; e >>= 1, base *= base)
                        if (e & 1) pure *= base;
                    const double w = pure * live_.mass[n];
                    run.num[k] += w * intensity;
                    run.den[k] += w;
                    wsum_p[k] += w;
                    wisum_p[k] += w * intensity;
                }
            }
            run.move_to(-1, next_.num.data(), next_.den.data(), ncell);
            std::copy(wsum_p, wsum_p + K, &slab_sums[static_cast<size_t>(cz * 2 * K)]);
            std::copy(wisum_p, wisum_p + K, &slab_sums[static_cast<size_t>(cz * 2 * K + K)]);
        }
        std::vector<double> wsum(K, 0.0), wisum(K, 0.0);
        for (int64_t cz = 0; cz < slabs; ++cz)
            for (int k = 0; k < K; ++k) {
                wsum[k] += slab_sums[static_cast<size_t>((cz * 2) * K + k)];
                wisum[k] += slab_sums[static_cast<size_t>((cz * 2 + 1) * K + k)];
            }
        next_.mean.assign(K, 0.0);
        for (int k = 0; k < K; ++k) {
            next_.mean[k] = wsum[k] > 0.0 ? wisum[k] / wsum[k] : 0.0;
            grid_.smooth(next_.num.data() + k * ncell);
            grid_.smooth(next_.den.data() + k * ncell);
        }
        // Variances about the new local means, under the same posterior.
        const int64_t count = static_cast<int64_t>(live_.index.size());
        const std::vector<double> sums = chunked_sums(count, 2 * K, [&](int64_t begin, int64_t end, double* out) {
            double r2_p[kMaxRefinedClasses] = {}, live_p[kMaxRefinedClasses] = {};
            for (int64_t n = begin; n < end; ++n) {
                const CellWeights w = weights_at(live_.index[n]);
                const double intensity = image_.data[live_.index[n]];
                for (int k = 0; k < K; ++k) {
                    const double weight = static_cast<double>(live_.posterior[n * K + k]) * live_.mass[n];
                    const double r = intensity - local_mean(next_, k, w);
                    r2_p[k] += weight * r * r;
                    live_p[k] += weight;
                }
            }
            std::copy(r2_p, r2_p + K, out);
            std::copy(live_p, live_p + K, out + K);
        });
        std::vector<double> r2sum(sums.begin(), sums.begin() + K), livesum(sums.begin() + K, sums.end());
        next_.variance.assign(K, 1.0);
        next_.log_variance.assign(K, 0.0);
        if (r_.pooled_variance) {
            const double r2 = std::accumulate(r2sum.begin(), r2sum.end(), 0.0);
            const double mass = std::accumulate(livesum.begin(), livesum.end(), 0.0);
            std::fill(r2sum.begin(), r2sum.end(), r2);
            std::fill(livesum.begin(), livesum.end(), mass);
        }
        for (int k = 0; k < K; ++k) {
            next_.variance[k] = std::max(kMinVariance, livesum[k] > 0.0 ? r2sum[k] / livesum[k] : kUnseenClassVariance);
            next_.log_variance[k] = std::log(next_.variance[k]);
        }
    }

    const Volume& image_;
    const ClassScores& scores_;
    const IntensityRefinement& r_;
    const int K_;
    const int64_t plane_;
    const CellGrid grid_;
    LiveVoxels& live_;
    Model model_, next_;
};

// The smooth multiplicative field b of an image whose classes, on their own,
// would each have one intensity: I = b * mean_k + noise. Estimated from the
// refined posteriors of the classes where they hold most of a voxel, by
// weighted least squares per neighbourhood of about bias_mm, alternating
// with the class means and variances of the corrected image.
class BiasEstimate {
public:
    BiasEstimate(const Volume& image, const ClassScores& scores, float spacing_mm, const IntensityRefinement& r,
                 const ZScore& z, const LiveVoxels& posteriors)
        : image_(image),
          scores_(scores),
          z_(z),
          K_(static_cast<int>(r.classes.size())),
          grid_({scores.nz, scores.ny, scores.nx}, spacing_mm, r.bias_mm),
          live_(posteriors) {}

    // Divides the original intensities of `image` by the field, scaled to a
    // mean of 1 over the brain, and z-scores them as before. False, and
    // nothing changes, when the brain holds no positive class mean.
    // With `total`, a volume of the image's grid, multiplies each voxel of
    // it by the factor the voxel was divided by.
    bool correct(Volume& image, Volume* total) {
        for (int it = 0; it < kFieldRounds; ++it)
            if (!round(it > 0)) return false;
        // The scale of the field against the class means is free: the
        // field's mean over the brain is 1.
        const int64_t count = static_cast<int64_t>(live_.index.size());
        const std::vector<double> sums = chunked_sums(count, 2, [&](int64_t begin, int64_t end, double* partial) {
            for (int64_t n = begin; n < end; ++n) {
                double p[kMaxRefinedClasses];
                if (!brain(static_cast<size_t>(n), p)) continue;
                double mass = 0.0;
                for (int k = 0; k < K_; ++k) mass += p[k];
                partial[0] += mass * field(live_.index[n]);
                partial[1] += mass;
            }
        });
        const double sum = sums[0], weight = sums[1];
        if (weight <= 0.0 || !(sum > 0.0)) return false;
        const double scale = sum / weight;
        const int64_t ny = scores_.ny, nx = scores_.nx;
#pragma omp parallel for schedule(static)
        for (int64_t z = 0; z < scores_.nz; ++z)
            for (int64_t y = 0; y < ny; ++y)
                for (int64_t x = 0; x < nx; ++x) {
                    const int64_t i = (z * ny + y) * nx + x;
                    const double factor = field(z, y, x) / scale;
                    image.data[i] = static_cast<float>((original(i) / factor - z_.mean) / z_.std_dev);
                    if (total) total->data[i] = static_cast<float>(total->data[i] * factor);
                }
        return true;
    }

private:
    double original(int64_t i) const { return static_cast<double>(image_.data[i]) * z_.std_dev + z_.mean; }

    double field(int64_t z, int64_t y, int64_t x) const {
        if (num_.empty()) return 1.0;
        const CellWeights w = grid_.weights(z, y, x);
        return (w.apply(num_.data()) + eps_) / (w.apply(den_.data()) + eps_);
    }
    double field(int64_t i) const {
        const int64_t yx = scores_.ny * scores_.nx;
        return field(i / yx, (i % yx) / scores_.nx, i % scores_.nx);
    }

    // The probabilities of the classes at live voxel n times its share,
    // into p; false (p untouched) where the voxel is not brain.
    bool brain(size_t n, double* p) const {
        if (live_.mass[n] <= kBrainMass) return false;
        for (int k = 0; k < K_; ++k) p[k] = static_cast<double>(live_.posterior[n * K_ + k]) * live_.mass[n];
        return true;
    }

    // One round: class statistics of the image corrected by the current
    // field, then the new field. False when a class mean is not positive
    // (a multiplicative field then means nothing).
    bool round(bool have_field) {
        if (!have_field) num_.clear();
        const int K = K_;
        const int64_t count = static_cast<int64_t>(live_.index.size());
        const std::vector<double> sums = chunked_sums(count, 3 * K, [&](int64_t begin, int64_t end, double* out) {
            double w_p[kMaxRefinedClasses] = {}, wj_p[kMaxRefinedClasses] = {}, wjj_p[kMaxRefinedClasses] = {};
            for (int64_t n = begin; n < end; ++n) {
                double p[kMaxRefinedClasses];
                if (!brain(static_cast<size_t>(n), p)) continue;
                const int64_t i = live_.index[n];
                const double j = original(i) / field(i);
                for (int k = 0; k < K; ++k) {
                    w_p[k] += p[k];
                    wj_p[k] += p[k] * j;
                    wjj_p[k] += p[k] * j * j;
                }
            }
            std::copy(w_p, w_p + K, out);
            std::copy(wj_p, wj_p + K, out + K);
            std::copy(wjj_p, wjj_p + K, out + 2 * K);
        });
        const std::vector<double> w(sums.begin(), sums.begin() + K), wj(sums.begin() + K, sums.begin() + 2 * K),
            wjj(sums.begin() + 2 * K, sums.end());
        std::vector<double> mean(K), inv_var(K);
        for (int k = 0; k < K; ++k) {
            if (!(w[k] > 0.0)) return false;
            mean[k] = wj[k] / w[k];
            if (!(mean[k] > 0.0)) return false;
            const double var = std::max(wjj[k] / w[k] - mean[k] * mean[k], kMinRelativeVariance * mean[k] * mean[k]);
            inv_var[k] = 1.0 / var;
        }
        std::vector<double> num(static_cast<size_t>(grid_.size()), 0.0), den(num.size(), 0.0);
        const int64_t yx = scores_.ny * scores_.nx;
        // Each thread on whole slabs of cells: the live voxels' slabs are
        // those of this grid (the same cell size), so no two threads share
        // a cell.
#pragma omp parallel for schedule(dynamic)
        for (int64_t cz = 0; cz < grid_.slabs(); ++cz) {
            double p[kMaxRefinedClasses];
            CellRun run(1);
            for (size_t n = live_.slab_start[cz]; n < live_.slab_start[cz + 1]; ++n) {
                if (!brain(n, p)) continue;
                const int64_t i = live_.index[n];
                run.move_to(grid_.cell_of(cz, (i % yx) / scores_.nx, i % scores_.nx), num.data(), den.data(), 0);
                const double o = original(i);
                for (int k = 0; k < K; ++k) {
                    run.num[0] += p[k] * o * mean[k] * inv_var[k];
                    run.den[0] += p[k] * mean[k] * mean[k] * inv_var[k];
                }
            }
            run.move_to(-1, num.data(), den.data(), 0);
        }
        grid_.smooth(num.data());
        grid_.smooth(den.data());
        const double top = *std::max_element(den.begin(), den.end());
        if (!(top > 0.0)) return false;
        // Far from the brain both sums fade and the field returns to 1.
        eps_ = kFieldFade * top;
        num_ = std::move(num);
        den_ = std::move(den);
        return true;
    }

    const Volume& image_;
    const ClassScores& scores_;
    const ZScore z_;
    const int K_;
    const CellGrid grid_;
    const LiveVoxels& live_;
    std::vector<double> num_, den_;
    double eps_ = 0.0;
};

}  // namespace

void refine_with_intensities(const Volume& image, ClassScores& scores, float spacing_mm,
                             const IntensityRefinement& refinement) {
    const int64_t plane = scores.nz * scores.ny * scores.nx;
    if (plane == 0 || plane != static_cast<int64_t>(image.data.size())) return;
    LiveVoxels live(scores, refinement.classes, kLiveMass,
                    Refiner::refinement_grid(scores, spacing_mm, refinement).cell());
    Refiner refiner(image, scores, spacing_mm, refinement, live);
    refiner.run();
    refiner.write_scores(scores);
}

std::optional<std::pair<double, double>> correct_bias_field(Volume& image, const ClassScores& scores,
                                                            float spacing_mm, const IntensityRefinement& refinement,
                                                            const ZScore& z, Volume* total_field) {
    const int64_t plane = scores.nz * scores.ny * scores.nx;
    if (plane == 0 || plane != static_cast<int64_t>(image.data.size()) || refinement.bias_mm <= 0.0f)
        return std::nullopt;
    if (total_field && total_field->data.size() != image.data.size()) return std::nullopt;
    // Each fit refines the scores with the image as corrected so far and
    // divides it by the field their posteriors imply: the networks' errors
    // under a bias field follow the field, so the first field falls short.
    Volume before;
    before.nz = image.nz;
    before.ny = image.ny;
    before.nx = image.nx;
    resize_fresh(before.data, image.data.size());
    parallel_blocks(static_cast<int64_t>(image.data.size()), [&](int64_t i0, int64_t i1) {
        std::copy(image.data.begin() + i0, image.data.begin() + i1, before.data.begin() + i0);
    });
    // The scores stay those of the last run: one set of live voxels for
    // every fit.
    LiveVoxels live(scores, refinement.classes, kLiveMass,
                    Refiner::refinement_grid(scores, spacing_mm, refinement).cell());
    bool corrected = false;
    for (int fit = 0; fit < kFieldFits; ++fit) {
        Refiner refiner(image, scores, spacing_mm, refinement, live);
        refiner.run();
        refiner.posteriors();
        if (!BiasEstimate(image, scores, spacing_mm, refinement, z, live).correct(image, total_field)) break;
        corrected = true;
    }
    if (!corrected) return std::nullopt;
    // The whole correction over the brain: the original intensity before
    // over the one after.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t n = 0; n < live.index.size(); ++n) {
        if (live.mass[n] <= kBrainMass) continue;
        const int64_t i = live.index[n];
        const double after = static_cast<double>(image.data[i]) * z.std_dev + z.mean;
        const double was = static_cast<double>(before.data[i]) * z.std_dev + z.mean;
        if (after == 0.0 || was == 0.0) continue;
        lo = std::min(lo, was / after);
        hi = std::max(hi, was / after);
    }
    if (!(lo <= hi)) return std::make_pair(1.0, 1.0);
    return std::make_pair(lo, hi);
}

void keep_brain_mean(const Volume& image, const ClassScores& scores, const IntensityRefinement& refinement,
                     const ZScore& z, Volume& field) {
    const int64_t plane = scores.nz * scores.ny * scores.nx;
    if (plane == 0 || plane != static_cast<int64_t>(image.data.size()) || field.data.size() != image.data.size())
        return;
    const VoxelClasses voxel{scores, refinement.classes, plane};
    const std::vector<double> sums = chunked_sums(plane, 2, [&](int64_t begin, int64_t end, double* partial) {
        for (int64_t i = begin; i < end; ++i) {
            double mass, lse;
            voxel(i, mass, lse);
            if (!(mass > kBrainMass)) continue;
            const double j = static_cast<double>(image.data[i]) * z.std_dev + z.mean;
            partial[0] += j;
            partial[1] += j * field.data[i];
        }
    });
    const double corrected = sums[0], original = sums[1];
    // No brain, or none of a positive intensity: the field stays as it is.
    if (!(corrected > 0.0) || !(original > 0.0)) return;
    const float scale = static_cast<float>(corrected / original);
    for (float& f : field.data) f *= scale;
}

}  // namespace korv
