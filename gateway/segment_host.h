// Back half of a host call: everything after the arguments and options have
// been read. Fills the output slots or throws (HostError for host-argument
// problems, any std::exception otherwise).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/options/options.h"
#include "core/image/orient.h"
#include "mex.h"

namespace korv {

struct HostCall {
    int nlhs = 0;
    mxArray** plhs = nullptr;
    const mxArray* img = nullptr;
    std::array<int64_t, 3> extents{};  // (ni, nj, nk) of img
    Affine affine{};                   // row-major 4x4
    std::vector<std::string> models;
    Opts opts;
};

void segment_host_image(HostCall& call);

}  // namespace korv
