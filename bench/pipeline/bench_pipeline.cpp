// The whole segmentation of one NIfTI brain, stage by stage, with the same
// stage functions the host module runs: conversion of a source-order array
// into the canonical volume, crop and z-score, cubic resampling, inference,
// trilinear back, labels, and reorientation into the source order.
//
//   bench_pipeline IMAGE.nii[.gz] MODEL.onnx [--patch N] [--spacing MM] [--threads T]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/korv_log.h"
#include "core/nifti/nifti_io.h"
#include "core/segment/outputs.h"
#include "core/segment/pipeline.h"
#include "core/memory/resource_probe.h"

using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IMAGE.nii[.gz] MODEL.onnx [--patch N] [--spacing MM] [--threads T]\n", argv[0]);
        return 2;
    }
    korv::Opts opts;
    opts.compute = "cpu";
    opts.verbose = false;
    // Options come in name and value pairs from argv[3] on. One --patch number serves all three
    // axes: --patch 96 gives {96, 96, 96}.
    for (int i = 3; i + 1 < argc; i += 2) {
        const int64_t v = std::atoll(argv[i + 1]);
        if (!std::strcmp(argv[i], "--patch")) opts.patch = {v, v, v};
        else if (!std::strcmp(argv[i], "--spacing")) opts.spacing = static_cast<float>(std::atof(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--threads")) opts.thread = static_cast<int32_t>(v);
    }
    korv::set_verbose(false);
    korv::probe_resources(opts);

    // The host hands the module a source-order double array; rebuild one.
    const korv::NiftiImage nii = korv::load_nifti_ras(argv[1]);
    const auto& n = nii.orig_shape;
    korv::AxisMap signs{};
    // These signs are looked up through perm before the copy, while the perm and flip from
    // axes_to_canonical below go into the copies as they are. With perm {2, 0, 1}, signs becomes
    // {flip[2], flip[0], flip[1]}.
    for (int a = 0; a < 3; ++a) signs[a] = nii.flip[nii.perm[a]];
    std::vector<float> source_f(static_cast<size_t>(n[0] * n[1] * n[2]));
    korv::copy_reorient_from_canonical(nii.vol.data.data(), nii.vol.nz, nii.vol.ny, nii.vol.nx, n[0], n[1], n[2],
                                       nii.perm, signs, source_f.data());
    std::vector<double> source(source_f.begin(), source_f.end());
    source_f = {};

    korv::StageTimes times;
    // Loading the file and rebuilding the source array lie before this point, so neither counts in
    // a stage or in the total. t0 is reset for later stages while total0 stays.
    auto t0 = Clock::now();
    const auto total0 = t0;
    korv::AxisMap perm{}, flip{};
    korv::axes_to_canonical(nii.affine, perm, flip);
    korv::Volume image;
    korv::copy_reorient_to_canonical(source.data(), n[0], n[1], n[2], perm, flip, image);
    const korv::Affine R = korv::canonicalize_affine(nii.affine, perm, flip, n);
    korv::zero_non_finite(image);
    times.emplace_back("conversion", seconds_since(t0));

    // The image is moved in and must not be read afterwards. ModelSet::read runs as an argument,
    // before the body of run_pipeline, so reading the model counts in the total but gets no entry
    // of its own here.
    korv::PipelineResult result =
        korv::run_pipeline(std::move(image), R, korv::ModelSet::read({std::string(argv[2])}), opts, &times);

    t0 = Clock::now();
    std::vector<uint8_t> labels = korv::native_labels(result.scores, result.box, result.D, opts);
    // Only the labels are needed from here on. The scores are replaced before the clock is read,
    // so that cost counts in this stage.
    result.scores = korv::ClassScores();
    times.emplace_back("labels", seconds_since(t0));

    t0 = Clock::now();
    std::vector<uint8_t> out(static_cast<size_t>(n[0] * n[1] * n[2]));
    // The perm and flip of the forward copy are used again, which brings the labels back to the
    // order of source. result.D holds the canonical extents, n those of the source.
    korv::copy_reorient_from_canonical(labels.data(), result.D[0], result.D[1], result.D[2], n[0], n[1], n[2],
                                       perm, flip, out.data());
    times.emplace_back("reorientation", seconds_since(t0));
    const double total = seconds_since(total0);

    double network = 0.0;
    std::printf("image %s (%lld x %lld x %lld), model %s, patch %lld, spacing %.2f mm, threads %d\n", argv[1],
                static_cast<long long>(n[0]), static_cast<long long>(n[1]), static_cast<long long>(n[2]), argv[2],
                static_cast<long long>(opts.patch[0]), opts.spacing, opts.thread);
    for (const auto& [stage, s] : times) {
        std::printf("  %-20s %8.3f s  %5.1f%%\n", stage.c_str(), s, 100.0 * s / total);
        // The split rests on a stage named exactly "inference"; without one, network stays 0 and
        // the whole run counts as outside. With 18 s of inference in a total of 20 s, the last
        // line gives 2.000 s = 10.0%.
        if (stage == "inference") network = s;
    }
    std::printf("  %-20s %8.3f s\n", "end to end", total);
    std::printf("outside the sliding window: %.3f s = %.1f%% of end to end (target <= 10%% with the U-Net)\n",
                total - network, 100.0 * (total - network) / total);
    return 0;
}
