// ONNX Runtime engine: one inference session per model file, on the CPU or
// through the CUDA execution provider.
//
// The rest of the system sees only `make_engine` and `backend_name`
// (core/inference/engine.h). All engines share one ONNX Runtime environment, created
// on first use and released at unload, whose ERROR and FATAL messages go to
// the console as warnings. Failures of the library arrive as Ort::Exception
// (derived from std::exception) and pass through unchanged, except inside the
// CUDA probe when the device request is "auto".
//
// The C++ wrapper is used through the version-26 function table, so a
// library older than these headers (1.26 onwards) serves it too; every call
// below exists at that version. All translation units of the module that
// include the wrapper must agree on ORT_API_MANUAL_INIT: this is the only one.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/machine/cpu_budget.h"
#include "core/inference/engine.h"
#include "core/base/korv_log.h"
#include "core/machine/worker_threads.h"
#include "engines/engine_ort.h"

namespace korv {

namespace detail {

std::vector<std::pair<std::string, std::string>> cuda_tuning_options(const EngineTuning& tuning) {
    std::vector<std::pair<std::string, std::string>> entries;
    if (tuning.cudnn_max_workspace == 0) entries.emplace_back("cudnn_conv_use_max_workspace", "0");
    if (tuning.arena_extend == 1) entries.emplace_back("arena_extend_strategy", "kSameAsRequested");
    if (!tuning.cudnn_algo.empty()) entries.emplace_back("cudnn_conv_algo_search", tuning.cudnn_algo);
    if (tuning.gpu_mem_limit != 0) entries.emplace_back("gpu_mem_limit", std::to_string(tuning.gpu_mem_limit));
    if (tuning.device_id != 0) entries.emplace_back("device_id", std::to_string(tuning.device_id));
    return entries;
}

}  // namespace detail

namespace {

constexpr uint32_t kOrtApiVersion = 26;

// Installs the wrapper's function table once, from any thread.
void init_ort_api() {
    static const bool ready = [] {
        const OrtApi* api = OrtGetApiBase()->GetApi(kOrtApiVersion);
        if (api == nullptr) {
            throw std::runtime_error(std::string("ORT: the ONNX Runtime library ") +
                                     OrtGetApiBase()->GetVersionString() +
                                     " does not serve API version 26");
        }
        Ort::InitApi(api);
        return true;
    }();
    (void)ready;
}

// Set while the CUDA provider is probed: a machine without it makes the
// library log the failed load as an error, which the probe's own
// "unavailable" line already reports in a sentence.
std::atomic<bool> g_probing_cuda{false};

void ORT_API_CALL korv_ort_logging_func(void* param, OrtLoggingLevel severity,
                                        const char* category, const char* logid,
                                        const char* code_location, const char* message) {
    (void)param;
    (void)category;
    (void)logid;
    (void)code_location;
    if (message == nullptr || severity <= ORT_LOGGING_LEVEL_WARNING || g_probing_cuda.load()) return;
    // Some library messages end in a newline of their own; the console line
    // adds one, so drop theirs rather than print an empty line.
    int length = static_cast<int>(std::strlen(message));
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) --length;
    log_warn("ORT: %.*s", length, message);
}

std::atomic<bool> g_env_made{false};

// The process-wide environment. A failed creation leaves the once-flag
// unset, so the next caller tries again.
Ort::Env& get_env() {
    static std::unique_ptr<Ort::Env> g_env;
    static std::once_flag once;
    init_ort_api();
    std::call_once(once, [] {
        g_env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "korv",
                                           korv_ort_logging_func, nullptr);
        g_env_made = true;
    });
    return *g_env;
}

// The shared arena: registered with the environment while a scope lives.
// Scopes nest (a count); the arena goes when the count returns to 0.
std::mutex g_arena_mutex;
int g_arena_scopes = 0;

bool shared_arena_active() {
    std::lock_guard<std::mutex> lock(g_arena_mutex);
    return g_arena_scopes > 0;
}

class OrtSharedArena final : public SharedArena {
public:
    OrtSharedArena() {
        std::lock_guard<std::mutex> lock(g_arena_mutex);
        if (g_arena_scopes == 0) {
            Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
            // max_mem 0: no cap; strategy 1: kSameAsRequested, so a region
            // is the size asked for and no doubled region is half used.
            Ort::ArenaCfg config(0, 1, -1, -1);
            get_env().CreateAndRegisterAllocator(cpu, config);
        }
        ++g_arena_scopes;
    }
    ~OrtSharedArena() override {
        std::lock_guard<std::mutex> lock(g_arena_mutex);
        if (--g_arena_scopes > 0) return;
        try {
            Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
            get_env().UnregisterAllocator(cpu);
        } catch (const Ort::Exception&) {
            // Nothing registered: nothing to release.
        }
    }
};

// A library message as one console line: its line breaks become spaces
// and trailing blanks go.
std::string one_line(const char* text) {
    std::string line(text);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::string shape_text(const std::vector<int64_t>& dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) text += ',';
        text += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
    }
    return text + "]";
}

class OrtEngine final : public Engine {
public:
    OrtEngine(const ModelFile& model, std::array<int64_t, 3> patch, int32_t threads, const std::string& device,
              const EngineTuning& tuning, bool verbose);

    void run_tile(const float* in, float* out) override;
    int64_t num_classes() const override { return n_classes; }
    std::array<int64_t, 3> declared_extents() const override { return input_extents; }
    int64_t extent_multiple() const override { return multiple; }
    void set_tile(const std::array<int64_t, 3>& tile) override {
        input_shape = {1, 1, tile[0], tile[1], tile[2]};
        tile_voxels = tile[0] * tile[1] * tile[2];
    }

private:
    void probe_cuda(Ort::SessionOptions& options, const std::string& device,
                    const EngineTuning& tuning, bool verbose);
    void check_output_shape(const std::vector<int64_t>& dims, const char* when) const;
    void read_input_extents(const ModelFile& model);
    bool output_shape_known() const;
    void run(Ort::Value& input, Ort::Value& output);
    std::string out_of_memory(const std::string& detail) const;

    // Declaration order fixes the release order: names, memory description,
    // then the session.
    std::unique_ptr<Ort::Session> session;
    OrtAllocator* allocator = nullptr;  // ONNX Runtime's own; never released
    Ort::MemoryInfo memory_info{nullptr};
    std::string input_name;
    std::string output_name;
    const char* input_name_ptr = nullptr;
    const char* output_name_ptr = nullptr;
    std::array<int64_t, 5> input_shape{};
    int64_t tile_voxels = 0;
    int64_t n_classes = 0;
    std::array<int64_t, 3> input_extents{0, 0, 0};  // -1 where the model accepts any extent
    // The output as declared: a fixed extent, or the name of a symbolic one,
    // and the input's symbolic names, to tell before a run whether the
    // output will have the tile's shape.
    std::vector<int64_t> output_dims;
    std::vector<std::string> output_symbols;
    std::vector<std::string> input_symbols;
    int64_t multiple = kDefaultExtentMultiple;
    std::string model;  // for messages about the output shape
};

OrtEngine::OrtEngine(const ModelFile& model_file, std::array<int64_t, 3> patch, int32_t threads,
                     const std::string& device, const EngineTuning& tuning, bool verbose) {
    const std::string& model_path = model_file.path();
    init_ort_api();
    Ort::AllocatorWithDefaultOptions default_allocator;
    allocator = default_allocator;
    memory_info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    Ort::Env& env = get_env();

    if (device == "tensorrt") {
        throw std::runtime_error(
            "device=tensorrt requested but korvane was built without TensorRT. Use compute "
            "'cuda', 'cpu' or 'auto'.");
    }
    if (device == "coreml") {
        throw std::runtime_error(
            "device=coreml requested but korvane was built without CoreML support. Use compute "
            "'cuda', 'cpu' or 'auto'.");
    }

    Ort::SessionOptions options;
    // The library's own default (0) is every physical core of the machine,
    // whatever the mask or the quota allow.
    const int32_t intra_threads = threads > 0 ? threads : worker_threads();
    options.SetIntraOpNumThreads(intra_threads);
    options.SetInterOpNumThreads(1);
    // A spinning thread keeps its CPU while it waits for the next
    // operator: with more threads than CPUs it takes the CPU from the
    // thread that has work (one run at 15 threads on 2 CPUs: 1.64 s
    // against 0.60 s at 2).
    if (intra_threads > cpu_budget().cpus) options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    if (!tuning.arena) {
        options.DisableCpuMemArena();
        options.DisableMemPattern();
    } else if (shared_arena_active()) {
        // The memory pattern would allocate, from the second run on, one
        // block for all of a run's tensors beside the arena's blocks of the
        // first run: measured on a 16-64-channel U-Net at a 128x192x192
        // tile, 3.07 GB resident instead of 1.80 GB, and twice the system
        // time for the fresh pages. The shared arena serves every run from
        // the blocks of the first.
        options.AddConfigEntry("session.use_env_allocators", "1");
        options.DisableMemPattern();
    }
    if (device == "cuda" || device == "auto") probe_cuda(options, device, tuning, verbose);

    // From the bytes the set read and hashed: what runs is what the
    // sidecar records, whatever the file holds by now. The library parses
    // them into a graph of its own and keeps no reference to them. A model
    // whose tensors live in files beside it (ONNX external data) names
    // them relative to its own folder, which bytes do not carry.
    std::error_code no_cwd;
    std::filesystem::path folder = std::filesystem::absolute(model_path, no_cwd).parent_path();
    if (no_cwd) folder = std::filesystem::path(model_path).parent_path();
    options.AddConfigEntry("session.model_external_initializers_file_folder_path", folder.string().c_str());
    session = std::make_unique<Ort::Session>(env, model_file.bytes().data(), model_file.bytes().size(), options);

    input_name = session->GetInputNameAllocated(0, allocator).get();
    output_name = session->GetOutputNameAllocated(0, allocator).get();
    input_name_ptr = input_name.c_str();
    output_name_ptr = output_name.c_str();

    input_shape = {1, 1, patch[0], patch[1], patch[2]};
    tile_voxels = patch[0] * patch[1] * patch[2];
    model = model_path;

    read_input_extents(model_file);

    Ort::TypeInfo type_info = session->GetOutputTypeInfo(0);
    auto tensor_info = type_info.GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> dims = tensor_info.GetShape();  // not fixed: -1
    const size_t rank = dims.size();
    output_dims = dims;
    for (const char* name : tensor_info.GetSymbolicDimensions()) output_symbols.emplace_back(name ? name : "");
    if (rank < 2 || dims[1] <= 0) {
        throw std::runtime_error("ORT: cannot determine output num_classes from " + model_path +
                                 " (output shape rank " + std::to_string(rank) +
                                 "). The model must declare a static channel dim.");
    }
    n_classes = dims[1];

    // run_tile reads n_classes * tile_voxels floats from the output: a model
    // whose output is not a float tile of the patch's extents is refused here
    // when its shape says so, and at run time otherwise.
    if (tensor_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw std::runtime_error("ORT: output of " + model_path +
                                 " is not a float tensor; korvane needs float class scores");
    }
    check_output_shape(dims, "declares");
}

// The input's spatial extents as the model declares them ([1, 1, z, y, x];
// symbolic or unknown extents read -1), and the multiple that free extents
// must keep, as the model's metadata states it when it does.
void OrtEngine::read_input_extents(const ModelFile& model_file) {
    Ort::TypeInfo input_info = session->GetInputTypeInfo(0);
    const std::vector<int64_t> dims = input_info.GetTensorTypeAndShapeInfo().GetShape();
    for (const char* name : input_info.GetTensorTypeAndShapeInfo().GetSymbolicDimensions())
        input_symbols.emplace_back(name ? name : "");
    if (dims.size() == 5) {
        for (int a = 0; a < 3; ++a) input_extents[a] = dims[2 + a] > 0 ? dims[2 + a] : -1;
    }
    if (const std::optional<int64_t> m = model_file.spatial_multiple()) multiple = *m;
}

// Expected: [1, n_classes, pz, py, px]. Dimensions that are not fixed (-1)
// pass here and are checked again on the real output.
void OrtEngine::check_output_shape(const std::vector<int64_t>& dims, const char* when) const {
    const std::vector<int64_t> expected{1, n_classes, input_shape[2], input_shape[3],
                                        input_shape[4]};
    bool ok = dims.size() == expected.size();
    for (size_t i = 0; ok && i < dims.size(); ++i) ok = dims[i] < 0 || dims[i] == expected[i];
    if (!ok) {
        throw std::runtime_error("ORT: output of " + model + " " + when + " shape " +
                                 shape_text(dims) + " but the patch needs " +
                                 shape_text(expected));
    }
}

namespace {

// The CUDA provider loads in this process or it does not: a failed load is
// tried once, not once per network and image (an ensemble of two on a
// hundred images would say so two hundred times), and its sentence kept
// for every later "cuda" request and the one verbose line.
struct CudaProbe {
    std::mutex mutex;
    bool failed = false;
    std::string error;
    bool reported = false;  // the verbose line said
};

CudaProbe& cuda_probe() {
    static CudaProbe probe;
    return probe;
}

}  // namespace

void OrtEngine::probe_cuda(Ort::SessionOptions& options, const std::string& device,
                           const EngineTuning& tuning, bool verbose) {
    CudaProbe& probe = cuda_probe();
    std::lock_guard<std::mutex> lock(probe.mutex);
    auto report = [&](const std::string& line) {
        if (!verbose || probe.reported) return;
        log_tag("cuda", "%s", line.c_str());
        probe.reported = true;
    };
    if (probe.failed) {
        if (device != "auto") throw Ort::Exception(std::string(probe.error), ORT_FAIL);
        report("unavailable (" + one_line(probe.error.c_str()) + "); using CPU");
        return;
    }
    struct QuietLibrary {
        QuietLibrary() { g_probing_cuda = true; }
        ~QuietLibrary() { g_probing_cuda = false; }
    } quiet;
    try {
        Ort::CUDAProviderOptions cuda_options;
        const auto entries = detail::cuda_tuning_options(tuning);
        if (!entries.empty()) {
            std::vector<const char*> keys;
            std::vector<const char*> values;
            for (const auto& entry : entries) {
                keys.push_back(entry.first.c_str());
                values.push_back(entry.second.c_str());
            }
            Ort::ThrowOnError(Ort::GetApi().UpdateCUDAProviderOptions(
                cuda_options, keys.data(), values.data(), keys.size()));
            if (verbose) {
                log_tag("cuda", "tuning:");
                for (const auto& entry : entries) log_cont("%s = %s", entry.first.c_str(), entry.second.c_str());
            }
        }
        options.AppendExecutionProvider_CUDA_V2(*cuda_options);
        report("enabled (gpuid=" + std::to_string(tuning.device_id) + ")");
    } catch (const Ort::Exception& e) {
        probe.failed = true;
        probe.error = e.what();
        if (device != "auto") throw;
        report("unavailable (" + one_line(probe.error.c_str()) + "); using CPU");
    }
}

// True when every output extent is the tile's before the run: fixed at it,
// or named like the input extent it follows (the same symbol has one value
// in a run). Then ONNX Runtime can write the scores straight into the
// caller's tile instead of a tensor of its own that is copied afterwards.
bool OrtEngine::output_shape_known() const {
    if (output_dims.size() != 5 || output_symbols.size() != 5 || input_symbols.size() != 5) return false;
    const std::array<int64_t, 5> expected{1, n_classes, input_shape[2], input_shape[3], input_shape[4]};
    for (size_t i = 0; i < 5; ++i) {
        if (output_dims[i] > 0) {
            if (output_dims[i] != expected[i]) return false;
        } else if (i == 1 || output_symbols[i].empty() || output_symbols[i] != input_symbols[i]) {
            return false;
        }
    }
    return true;
}

namespace {

// What an allocation failure inside a run looks like: with an arena the
// library names a graph node and the arena; without one the plain
// allocator's std::bad_alloc comes through, as an exception of its own or
// as the text of the library's.
bool is_allocation_failure(const char* what) {
    return std::strstr(what, "Failed to allocate memory") != nullptr || std::strstr(what, "bad_alloc") != nullptr;
}

}  // namespace

std::string OrtEngine::out_of_memory(const std::string& detail) const {
    // The user's lever is the tile.
    return "out of memory running " + model + " on a tile of " + std::to_string(input_shape[2]) + " x " +
           std::to_string(input_shape[3]) + " x " + std::to_string(input_shape[4]) +
           " voxels; a smaller opts.patch or opts.lowmem needs less (" + one_line(detail.c_str()) + ")";
}

void OrtEngine::run(Ort::Value& input, Ort::Value& output) {
    try {
        session->Run(Ort::RunOptions{nullptr}, &input_name_ptr, &input, 1, &output_name_ptr, &output, 1);
    } catch (const Ort::Exception& e) {
        if (!is_allocation_failure(e.what())) throw;
        throw std::runtime_error(out_of_memory(e.what()));
    } catch (const std::bad_alloc& e) {
        throw std::runtime_error(out_of_memory(e.what()));
    }
}

void OrtEngine::run_tile(const float* in, float* out) {
    // The input tensor only borrows the caller's buffer; ONNX Runtime never
    // writes through it.
    Ort::Value input = Ort::Value::CreateTensor(
        memory_info, const_cast<float*>(in), static_cast<size_t>(tile_voxels) * sizeof(float),
        input_shape.data(), input_shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    const int64_t count = n_classes * tile_voxels;
    if (count > 0 && output_shape_known()) {
        // Bound output: the tile's scores exist once, in the caller's buffer.
        const std::array<int64_t, 5> shape{1, n_classes, input_shape[2], input_shape[3], input_shape[4]};
        Ort::Value output = Ort::Value::CreateTensor(memory_info, out, static_cast<size_t>(count) * sizeof(float),
                                                     shape.data(), shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
        run(input, output);
        return;
    }
    Ort::Value output{nullptr};
    run(input, output);
    check_output_shape(output.GetTensorTypeAndShapeInfo().GetShape(), "gives");
    if (count > 0) {
        std::memcpy(out, output.GetTensorData<float>(), static_cast<size_t>(count) * sizeof(float));
    }
}

}  // namespace

std::unique_ptr<SharedArena> share_arena(const EngineTuning& tuning) {
    init_ort_api();
    if (!tuning.arena) return std::make_unique<SharedArena>();
    return std::make_unique<OrtSharedArena>();
}

bool inference_library_in_use() { return g_env_made.load(); }

const char* backend_name() {
    static const char kName[] = "onnxruntime";
    return kName;
}

const char* inference_library_version() { return OrtGetApiBase()->GetVersionString(); }

std::unique_ptr<Engine> make_engine(const ModelFile& model, std::array<int64_t, 3> patch,
                                    int32_t threads, const std::string& device,
                                    const EngineTuning& tuning, bool verbose) {
    return std::make_unique<OrtEngine>(model, patch, threads, device, tuning, verbose);
}

}  // namespace korv
