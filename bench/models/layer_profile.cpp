// Where one run of a network spends its time, node by node, from ONNX
// Runtime's own profiler.
//
//   layer_profile MODEL [--extents Z Y X] [--threads N] [--runs R] [--top K]
//
// The session is made as korvane makes it (ORT_ENABLE_ALL, one inter-op
// thread, N intra-op threads), runs the tile once untimed (the arena's
// first allocations and the kernels' first touch of their weights), then R
// times with the profiler on. Per node of the optimised graph: its operator,
// output shape, the median of its R kernel times, its floating-point
// operations, their rate and its share of the median run. FLOPs are 2 x the
// multiply-adds of convolutions (fused or not) and transposed convolutions
// (a transposed convolution's kernel taken to equal its stride when ONNX
// Runtime packed its weights away from the profile); a trilinear Resize
// counts 14 per output element (seven interpolations), pooling one per
// window element, element-wise operators one per output element, and pure
// data movement (Concat, Pad, Slice, Reshape, Transpose, DepthToSpace)
// none.
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Just enough JSON for the profiler's file: values, arrays and objects.
struct Json {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    double num = 0;
    std::string str;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;

    const Json* at(const std::string& key) const {
        for (const auto& f : fields) {
            if (f.first == key) return &f.second;
        }
        return nullptr;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}

    Json read() {
        Json v = value();
        skip();
        if (i_ != s_.size()) fail();
        return v;
    }

private:
    [[noreturn]] void fail() const {
        throw std::runtime_error("profile file: malformed JSON at byte " + std::to_string(i_));
    }
    void skip() {
        while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_])) ++i_;
    }
    char peek() {
        skip();
        if (i_ >= s_.size()) fail();
        return s_[i_];
    }
    void expect(char c) {
        if (peek() != c) fail();
        ++i_;
    }
    std::string text() {
        expect('"');
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\\') {
                ++i_;
                if (i_ >= s_.size()) fail();
                const char e = s_[i_];
                if (e == 'u') {
                    i_ += 4;  // names in the profile are ASCII; an escaped code point stays unread
                    out += '?';
                } else {
                    out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                }
            } else {
                out += s_[i_];
            }
            ++i_;
        }
        expect('"');
        return out;
    }
    Json value() {
        Json v;
        const char c = peek();
        if (c == '{') {
            v.kind = Json::object;
            ++i_;
            if (peek() == '}') return ++i_, v;
            for (;;) {
                std::string key = text();
                expect(':');
                v.fields.emplace_back(std::move(key), value());
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Json::array;
            ++i_;
            if (peek() == ']') return ++i_, v;
            for (;;) {
                v.items.push_back(value());
                if (peek() == ',') {
                    ++i_;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Json::string;
            v.str = text();
            return v;
        }
        for (const char* word : {"true", "false", "null"}) {
            if (s_.compare(i_, std::strlen(word), word) == 0) {
                i_ += std::strlen(word);
                v.kind = word[0] == 'n' ? Json::null : Json::boolean;
                v.num = word[0] == 't';
                return v;
            }
        }
        char* end = nullptr;
        v.kind = Json::number;
        v.num = std::strtod(s_.c_str() + i_, &end);
        if (end == s_.c_str() + i_) fail();
        i_ = static_cast<size_t>(end - s_.c_str());
        return v;
    }

    const std::string& s_;
    size_t i_ = 0;
};

using Shape = std::vector<int64_t>;

// The shapes of "input_type_shape" / "output_type_shape": [{"float": [..]}, ..].
std::vector<Shape> shapes_of(const Json* list) {
    std::vector<Shape> out;
    if (!list) return out;
    for (const Json& entry : list->items) {
        Shape s;
        if (!entry.fields.empty()) {
            for (const Json& d : entry.fields[0].second.items) s.push_back(static_cast<int64_t>(d.num));
        }
        out.push_back(s);
    }
    return out;
}

double elements(const Shape& s) {
    double n = 1;
    for (int64_t d : s) n *= static_cast<double>(d);
    return s.empty() ? 0 : n;
}

double flops_of(const std::string& op, const std::vector<Shape>& in, const std::vector<Shape>& out) {
    const double out_n = out.empty() ? 0 : elements(out[0]);
    if ((op == "Conv" || op == "FusedConv") && in.size() >= 2 && in[1].size() >= 3) {
        double per = 1;
        for (size_t k = 1; k < in[1].size(); ++k) per *= static_cast<double>(in[1][k]);
        return 2 * out_n * per;
    }
    if (op == "ConvTranspose" && in.size() >= 2 && in[1].size() >= 3) {
        double per = 1;
        for (size_t k = 1; k < in[1].size(); ++k) per *= static_cast<double>(in[1][k]);
        return 2 * elements(in[0]) * per;
    }
    // A transposed convolution whose weights ONNX Runtime packed at load no
    // longer lists them; with kernel equal to stride each output element
    // takes one multiply-add per input channel.
    if (op == "ConvTranspose" && !in.empty() && in[0].size() >= 2)
        return 2 * out_n * static_cast<double>(in[0][1]);
    if (op == "Resize") return 14 * out_n;
    if ((op == "MaxPool" || op == "AveragePool") && !in.empty() && out_n > 0) return elements(in[0]);
    for (const char* moved : {"Concat", "Pad", "Slice", "Reshape", "Transpose", "DepthToSpace", "Split",
                              "Identity", "Shape", "Gather", "Unsqueeze", "Squeeze", "ReorderInput",
                              "ReorderOutput", "Expand"}) {
        if (op == moved) return 0;
    }
    return out_n;
}

std::string shape_text(const Shape& s) {
    std::string out;
    for (size_t k = 0; k < s.size(); ++k) out += (k ? "x" : "") + std::to_string(s[k]);
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct NodeCost {
    std::string name, op, shape;
    double flops = 0;
    std::vector<double> us;  // kernel time of each profiled run
    size_t order = 0;        // first appearance in the run
};

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: layer_profile MODEL [--extents Z Y X] [--threads N] [--runs R] [--top K]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage();
    const std::string model = argv[1];
    int64_t extents[3] = {160, 192, 144};  // korvane's tile for ch2bet with the shipped ensemble
    int threads = 2, runs = 3, top = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--extents" && i + 3 < argc) {
            for (int k = 0; k < 3; ++k) extents[k] = std::atoll(argv[++i]);
        } else if (a == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--top" && i + 1 < argc) {
            top = std::atoi(argv[++i]);
        } else {
            usage();
        }
    }
    if (threads < 1 || runs < 1) usage();

    try {
        Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "layer_profile");
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(threads);
        options.SetInterOpNumThreads(1);
        options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
        char prefix[] = "/tmp/korvane_layer_profileXXXXXX";
        const int fd = mkstemp(prefix);
        if (fd < 0) throw std::runtime_error("cannot make a temporary file");
        close(fd);
        std::remove(prefix);
        options.EnableProfiling(prefix);
        Ort::Session session(env, model.c_str(), options);

        Ort::AllocatorWithDefaultOptions allocator;
        const std::string in_name = session.GetInputNameAllocated(0, allocator).get();
        const std::string out_name = session.GetOutputNameAllocated(0, allocator).get();
        const char* in_names[] = {in_name.c_str()};
        const char* out_names[] = {out_name.c_str()};
        const int64_t shape[5] = {1, 1, extents[0], extents[1], extents[2]};
        std::vector<float> image(static_cast<size_t>(extents[0] * extents[1] * extents[2]));
        // A z-scored image: what the pipeline hands a network.
        std::mt19937 rng(7);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        for (float& v : image) v = normal(rng);
        const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value input = Ort::Value::CreateTensor<float>(cpu, image.data(), image.size(), shape, 5);
        for (int r = 0; r <= runs; ++r) session.Run(Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
        const std::string path = session.EndProfilingAllocated(allocator).get();

        std::ifstream file(path);
        std::stringstream buffer;
        buffer << file.rdbuf();
        const std::string text = buffer.str();
        if (!std::getenv("KEEP_PROFILE")) std::remove(path.c_str());
        const Json events = JsonReader(text).read();

        std::map<std::string, NodeCost> nodes;
        std::vector<double> run_us;
        size_t order = 0;
        for (const Json& e : events.items) {
            const Json* cat = e.at("cat");
            const Json* name = e.at("name");
            const Json* dur = e.at("dur");
            if (!cat || !name || !dur) continue;
            if (cat->str == "Session" && name->str == "model_run") run_us.push_back(dur->num);
            const std::string suffix = "_kernel_time";
            if (cat->str != "Node" || name->str.size() <= suffix.size() ||
                name->str.compare(name->str.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const Json* args = e.at("args");
            NodeCost& node = nodes[name->str];
            if (node.us.empty()) {
                node.name = name->str.substr(0, name->str.size() - suffix.size());
                node.order = order++;
                const Json* op = args ? args->at("op_name") : nullptr;
                node.op = op ? op->str : "?";
                const std::vector<Shape> in = shapes_of(args ? args->at("input_type_shape") : nullptr);
                const std::vector<Shape> out = shapes_of(args ? args->at("output_type_shape") : nullptr);
                node.shape = out.empty() ? "" : shape_text(out[0]);
                node.flops = flops_of(node.op, in, out);
            }
            node.us.push_back(dur->num);
        }
        // The first run is the untimed one.
        if (!run_us.empty()) run_us.erase(run_us.begin());
        std::vector<NodeCost> rows;
        for (auto& [key, node] : nodes) {
            if (node.us.size() > static_cast<size_t>(runs)) node.us.erase(node.us.begin());
            rows.push_back(node);
        }
        std::sort(rows.begin(), rows.end(), [](const NodeCost& a, const NodeCost& b) { return a.order < b.order; });
        double node_ms = 0, total_flops = 0;
        for (const NodeCost& n : rows) {
            node_ms += median(n.us) / 1000;
            total_flops += n.flops;
        }
        const double run_ms = run_us.empty() ? node_ms : median(run_us) / 1000;

        std::printf("%s at %lldx%lldx%lld, %d threads, medians of %d runs: run %.1f ms (nodes %.1f ms), "
                    "%.1f GFLOP, %.1f GFLOP/s\n\n",
                    model.c_str(), static_cast<long long>(extents[0]), static_cast<long long>(extents[1]),
                    static_cast<long long>(extents[2]), threads, runs, run_ms, node_ms, total_flops / 1e9,
                    total_flops / 1e9 / (run_ms / 1000));
        std::vector<const NodeCost*> shown;
        for (const NodeCost& n : rows) shown.push_back(&n);
        if (top > 0) {
            std::stable_sort(shown.begin(), shown.end(),
                             [](const NodeCost* a, const NodeCost* b) { return median(a->us) > median(b->us); });
            if (shown.size() > static_cast<size_t>(top)) shown.resize(static_cast<size_t>(top));
        }
        std::printf("| node | op | output | ms | GFLOP | GFLOP/s | share |\n|---|---|---|---|---|---|---|\n");
        for (const NodeCost* n : shown) {
            const double ms = median(n->us) / 1000;
            std::printf("| %s | %s | %s | %.1f | %.2f | %.0f | %.1f %% |\n", n->name.c_str(), n->op.c_str(),
                        n->shape.c_str(), ms, n->flops / 1e9, ms > 0 ? n->flops / 1e9 / (ms / 1000) : 0.0,
                        100 * ms / run_ms);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "layer_profile: %s\n", e.what());
        return 1;
    }
    return 0;
}
