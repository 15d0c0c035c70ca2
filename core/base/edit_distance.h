// How far apart two names are, for "did you mean" suggestions.
#pragma once

#include <cstddef>
#include <string>

namespace korv {

// Insertions, deletions, substitutions and swaps of two neighbouring
// characters, each counting one (optimal string alignment): "tmp" is one
// from "tpm", "bogus" three from "bids".
size_t edit_distance(const std::string& a, const std::string& b);

}  // namespace korv
