/*
 * Walks the protobuf bytes of a serialized ONNX model by hand, finds the node that writes the
 * first graph output and, if it is a plain Conv, reports each output channel whose weights are all
 * zero together with its bias. The walk gathers views into the caller's buffer, so the buffer must
 * outlive the call, and only the weight and bias tensors of that one node are decoded into floats.
 * Damage or an unsupported form ends in an empty result rather than a partial one. The ensemble
 * functions then combine the per-model lists, treating an empty list as a model that pins nothing.
 */
#include "core/models/constant_scores.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/models/onnx_structure.h"
#include "core/models/protobuf_wire.h"

namespace korv {
namespace {

// Field numbers of the ONNX messages read here.
constexpr uint64_t kModelGraph = 7;
// Field numbers mean something only within their own message: 1 is a node in a graph, an input in
// a node and the dimensions in a tensor. Use each group only while walking its own message type.
constexpr uint64_t kGraphNode = 1, kGraphInitializer = 5, kGraphOutput = 12;
constexpr uint64_t kNodeInput = 1, kNodeOutput = 2, kNodeOpType = 4, kNodeDomain = 7;
constexpr uint64_t kValueInfoName = 1;
constexpr uint64_t kTensorDims = 1, kTensorDataType = 2, kTensorFloatData = 4, kTensorName = 8,
                   kTensorRawData = 9, kTensorDataLocation = 14;
constexpr uint64_t kFloat = 1;

// A view that owns nothing; a null p means the field has not been seen.
struct Bytes {
    const uint8_t* p = nullptr;
    size_t n = 0;
};

std::string text_of(const WireField& f) { return std::string(reinterpret_cast<const char*>(f.body), f.body_size); }

// Calls visit(field) for every field of the message in `m`; false when its
// bytes are damaged.
template <class Visit>
bool each_field(Bytes m, Visit visit) {
    const uint8_t* p = m.p;
    const uint8_t* const end = m.p + m.n;
    while (p < end) {
        WireField field;
        if (read_field(p, end, field) != WireDamage::none) return false;
        // A visitor that returns false stops the walk, and the caller cannot tell that from
        // damaged bytes.
        if (!visit(field)) return false;
    }
    return true;
}

struct Node {
    std::vector<std::string> inputs, outputs;
    std::string op_type, domain;
};

struct FloatTensor {
    std::vector<int64_t> dims;
    std::vector<float> values;
};

float float_at(const uint8_t* p) {
    // The format stores floats little-endian at any alignment, so the bits are assembled byte by
    // byte: 00 00 80 3F gives 0x3F800000, which is 1.0.
    const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A float tensor with its data in the file (raw_data, or float_data packed
// or one by one); nullopt otherwise.
std::optional<FloatTensor> read_float_tensor(Bytes m) {
    FloatTensor t;
    uint64_t data_type = 0;
    bool external = false;
    Bytes raw;
    std::vector<float> listed;
    // Fields may arrive in any order, so the visitor only collects; type, location and size are
    // judged after the walk.
    const bool ok = each_field(m, [&](const WireField& f) {
        if (f.number == kTensorDims && f.wire_type == kWireVarint) {
            t.dims.push_back(static_cast<int64_t>(f.value));
        } else if (f.number == kTensorDims && f.wire_type == kWireLengthDelimited) {
            const uint8_t* p = f.body;
            while (p < f.body + f.body_size) {
                uint64_t d = 0;
                if (read_varint(p, f.body + f.body_size, d) != WireDamage::none) return false;
                t.dims.push_back(static_cast<int64_t>(d));
            }
        } else if (f.number == kTensorDataType && f.wire_type == kWireVarint) {
            data_type = f.value;
        } else if (f.number == kTensorRawData && f.wire_type == kWireLengthDelimited) {
            raw = {f.body, f.body_size};
        } else if (f.number == kTensorFloatData && f.wire_type == kWireLengthDelimited) {
            // Without this check the last float_at would read past the end of the field.
            if (f.body_size % 4 != 0) return false;
            for (size_t i = 0; i < f.body_size; i += 4) listed.push_back(float_at(f.body + i));
        } else if (f.number == kTensorFloatData && f.wire_type == kWireFixed32) {
            listed.push_back(float_at(f.body));
        } else if (f.number == kTensorDataLocation && f.wire_type == kWireVarint) {
            external = f.value != 0;
        }
        return true;
    });
    if (!ok || data_type != kFloat || external) return std::nullopt;
    uint64_t count = 1;
    for (int64_t d : t.dims) {
        // Keeps the product of the dimensions at or below 2^40 by dividing before multiplying, so
        // neither count nor count * 4 can wrap. For dimensions 2^20 and 2^21 the limit at the
        // second step is 2^19, which 2^20 exceeds, so the tensor is refused. The d > 0 test avoids
        // a division by zero.
        if (d < 0 || (d > 0 && count > (uint64_t(1) << 40) / static_cast<uint64_t>(d))) return std::nullopt;
        count *= static_cast<uint64_t>(d);
    }
    if (raw.p) {
        // Must come before the resize: it ties the allocation to bytes really present, whatever
        // the dimensions claim.
        if (raw.n != count * 4) return std::nullopt;
        t.values.resize(count);
        for (size_t i = 0; i < count; ++i) t.values[i] = float_at(raw.p + 4 * i);
    } else {
        if (listed.size() != count) return std::nullopt;
        t.values = std::move(listed);
    }
    return t;
}

}  // namespace

std::vector<std::optional<float>> constant_score_channels(const uint8_t* data, size_t size) {
    Bytes graph;
    if (!each_field({data, size}, [&](const WireField& f) {
            if (f.number == kModelGraph && f.wire_type == kWireLengthDelimited) graph = {f.body, f.body_size};
            return true;
        }) || !graph.p)
        return {};
    std::vector<Bytes> nodes;
    // Kept undecoded by name, since a node may be listed before its weights and most tensors are
    // never needed.
    std::map<std::string, Bytes> initializers;
    std::string output;
    bool have_output = false;
    const bool ok = each_field(graph, [&](const WireField& f) {
        if (f.wire_type != kWireLengthDelimited) return true;
        if (f.number == kGraphNode) nodes.push_back({f.body, f.body_size});
        if (f.number == kGraphOutput && !have_output) {
            have_output = true;
            return each_field({f.body, f.body_size}, [&](const WireField& g) {
                if (g.number == kValueInfoName && g.wire_type == kWireLengthDelimited) output = text_of(g);
                return true;
            });
        }
        if (f.number == kGraphInitializer) {
            std::string name;
            if (!each_field({f.body, f.body_size}, [&](const WireField& g) {
                    if (g.number == kTensorName && g.wire_type == kWireLengthDelimited) name = text_of(g);
                    return true;
                }))
                return false;
            initializers[name] = {f.body, f.body_size};
        }
        return true;
    });
    if (!ok || output.empty()) return {};

    for (const Bytes& bytes : nodes) {
        Node node;
        if (!each_field(bytes, [&](const WireField& f) {
                if (f.wire_type != kWireLengthDelimited) return true;
                if (f.number == kNodeInput) node.inputs.push_back(text_of(f));
                if (f.number == kNodeOutput) node.outputs.push_back(text_of(f));
                if (f.number == kNodeOpType) node.op_type = text_of(f);
                if (f.number == kNodeDomain) node.domain = text_of(f);
                return true;
            }))
            return {};
        if (node.outputs.empty() || node.outputs[0] != output) continue;
        // Only the node that writes the output decides.
        if (node.op_type != "Conv" || !(node.domain.empty() || node.domain == "ai.onnx") || node.inputs.size() < 2)
            return {};
        const auto w_at = initializers.find(node.inputs[1]);
        if (w_at == initializers.end()) return {};
        const std::optional<FloatTensor> w = read_float_tensor(w_at->second);
        // The first dimension of Conv weights is the output channel count; it is the divisor
        // below, so zero must be refused here.
        if (!w || w->dims.size() < 3 || w->dims[0] <= 0) return {};
        const size_t channels = static_cast<size_t>(w->dims[0]);
        std::vector<float> bias(channels, 0.0f);
        // An optional ONNX input may be absent or have an empty name; either way the bias stays 0.
        if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
            const auto b_at = initializers.find(node.inputs[2]);
            if (b_at == initializers.end()) return {};
            const std::optional<FloatTensor> b = read_float_tensor(b_at->second);
            if (!b || b->values.size() != channels) return {};
            bias = b->values;
        }
        // Weights per output channel, stored contiguously: dimensions 18, 32, 1, 1, 1 hold 576
        // values, so row is 32 and channel 2 covers values 64 to 95.
        const size_t row = w->values.size() / channels;
        std::vector<std::optional<float>> out(channels);
        for (size_t c = 0; c < channels; ++c) {
            bool zero = true;
            // Negative zero compares equal to zero, while a NaN does not and leaves the channel
            // varying.
            for (size_t i = 0; i < row && zero; ++i) zero = w->values[c * row + i] == 0.0f;
            if (zero) out[c] = bias[c];
        }
        return out;
    }
    return {};
}

std::vector<std::optional<float>> ensemble_constant_channels(const ModelSet& models, int64_t nc, size_t members) {
    const size_t n = static_cast<size_t>(std::max<int64_t>(nc, 0));
    std::vector<std::optional<float>> out(n);
    const size_t count = members > 0 ? std::min(members, models.size()) : models.size();
    // An empty set returns n unknown channels, which also keeps the mean below from dividing by
    // zero.
    if (count == 0) return out;
    std::vector<double> sum(n, 0.0);
    std::vector<bool> pinned(n, true);
    for (size_t m = 0; m < count; ++m) {
        const std::vector<std::optional<float>>& values = models[m].constant_channels();
        for (size_t c = 0; c < n; ++c) {
            // A list of any other length, including the empty one, makes every channel of this
            // member unknown and so unpins them all.
            const bool known = values.size() == n && values[c].has_value();
            pinned[c] = pinned[c] && known;
            // The sum of an unpinned channel may be incomplete, but it is never read. Two members
            // pinning a channel at -4 and -6 give -10 / 2 = -5.
            if (known) sum[c] += static_cast<double>(*values[c]);
        }
    }
    for (size_t c = 0; c < n; ++c) {
        if (pinned[c]) out[c] = static_cast<float>(sum[c] / static_cast<double>(count));
    }
    return out;
}

// Counts over the whole set: with nc 18 and 12 channels pinned by every model the result is 6, and
// with no models it is nc.
int64_t varying_channel_count(const ModelSet& models, int64_t nc) {
    int64_t count = 0;
    for (const std::optional<float>& v : ensemble_constant_channels(models, nc)) count += v ? 0 : 1;
    return count;
}

}  // namespace korv
