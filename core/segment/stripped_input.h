#pragma once
// Skull-stripped inputs. An image that is exactly zero (or NaN) outside a
// brain-sized mask holds no bone or soft tissue inside that mask, whatever
// stripped it: what a mask keeps beyond the brain (dura, vessels, a rim of
// marrow left by BET, a surface pipeline's edits) is the brain's cover, and
// a stripped brain's volumes must not count it as skull or scalp. korvane
// decides this once per image, before the networks' scores become labels.

#include <cstdint>

#include "core/inference/sliding.h"

namespace korv {

// An input is taken as skull-stripped when at least this share of its
// voxels is exactly zero and its non-zero voxels add up to no more than a
// brain with its CSF and a loose rim: a whole head (about 4000 ml with
// skull and scalp) stays above it, a stripped adult brain (1200-1800 ml)
// below, and so does a brain whose mask kept 7 mm of rim around it (Colin27
// masked 7 mm wider than its brain: 2730 ml, the rim where a network finds
// skull inside a stripped brain).
constexpr double kStrippedMinZeroShare = 0.25;
constexpr double kStrippedMaxMl = 3000.0;

// Whether an image of `total` voxels of `voxel_ml` each, `nonzero` of them
// non-zero, looks skull-stripped (the rule above).
bool looks_skull_stripped(int64_t nonzero, int64_t total, double voxel_ml);

// A stripped image whose mask holds at least this much is taken to be a
// whole brain, and bone and soft tissue are ruled out inside it: the
// smallest adult brains with their CSF hold about 900 ml, and a slab or a
// test phantom of a few millilitres is no brain whose cover is known.
constexpr double kStrippedBrainMinMl = 400.0;

// looks_skull_stripped, with a mask of at least kStrippedBrainMinMl.
bool holds_only_a_brain(int64_t nonzero, int64_t total, double voxel_ml);

// The 18 model classes that are bone or soft tissue (their SPM tissue class
// is bone or soft tissue) can no longer win anywhere: their scores drop to
// the constant of the channels a model never uses. A class count other than
// 18 has no such classes and is left as it is. Returns whether it changed
// anything.
bool rule_out_bone_and_soft_tissue(ClassScores& scores);

}  // namespace korv
