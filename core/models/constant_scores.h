// Score channels that a model pins to one value everywhere.
//
// A network that learned a few classes but must answer in korvane's class
// channels writes the unused ones as a constant: its last node is a Conv
// whose weights for such a channel are all zero, so the channel is its bias
// at every voxel. The sliding window need not accumulate those channels
// over the whole image (with 18 channels and six learned classes, two
// thirds of the accumulator), and fills them in at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/models/model_set.h"

namespace korv {

// Per output channel of the model in `data` (a serialized ModelProto): the
// value the channel has at every voxel, or nullopt when it varies. Empty
// when the model's first graph output is not produced by a Conv with float
// weights stored in the file (other last nodes, external data, float16, a
// damaged file): then nothing is known to be constant. A Conv channel whose
// weights are all zero is its bias (0 without one) wherever the Conv's
// input is finite. Reads only inside [data, data + size); never throws.
std::vector<std::optional<float>> constant_score_channels(const uint8_t* data, size_t size);

// Per class channel c < nc of an ensemble: the mean of the members' values
// (ModelFile::constant_channels) when every member pins the channel, else
// nullopt (what the averaged scores of the members hold there). With
// `members` > 0, of the set's first `members` members alone.
std::vector<std::optional<float>> ensemble_constant_channels(const ModelSet& models, int64_t nc,
                                                             size_t members = 0);

// How many of the nc channels some member of the ensemble varies: the
// planes the sliding window accumulates.
int64_t varying_channel_count(const ModelSet& models, int64_t nc);

}  // namespace korv
