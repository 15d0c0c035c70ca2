#include "core/memory/model_memory.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/inference/engine.h"
#include "core/base/korv_log.h"
#include "core/machine/process_memory.h"
#include "core/files/regular_file.h"
#include "core/files/temporary_file.h"
#include "core/files/sha256.h"
#include "core/models/weights.h"

namespace korv {

namespace detail {

namespace {

// Bounds of a believable record: 1 TiB for a session, 1 MiB of working
// memory per tile voxel (a 64-class network in double precision needs a
// few KiB), tile extents up to 4096. Within them the plan's sums stay far
// from the 64-bit range.
constexpr int64_t kMaxRecordedBytes = int64_t{1} << 40;
constexpr double kMaxBytesPerVoxel = 1 << 20;
constexpr int64_t kMaxTileExtent = 4096;
// A record is a few hundred bytes.
constexpr uint64_t kMaxRecordFileBytes = 4096;

}  // namespace

std::string model_memory_text(const ModelMemory& m) {
    std::ostringstream out;
    out.precision(17);
    out << "korvane model memory 1\n"
        << "fixed_bytes " << m.fixed_bytes << "\n"
        << "bytes_per_voxel " << m.bytes_per_voxel << "\n"
        << "first_use_bytes " << m.first_use_bytes << "\n"
        << "declared " << m.declared[0] << " " << m.declared[1] << " " << m.declared[2] << "\n"
        << "multiple " << m.multiple << "\n";
    return out.str();
}

bool parse_model_memory(const std::string& text, ModelMemory& m) {
    std::istringstream in(text);
    std::string a, b, c, key[5];
    int version = 0;
    ModelMemory read;
    if (!(in >> a >> b >> c >> version) || a != "korvane" || b != "model" || c != "memory" || version != 1)
        return false;
    if (!(in >> key[0] >> read.fixed_bytes >> key[1] >> read.bytes_per_voxel >> key[2] >> read.first_use_bytes >>
          key[3] >> read.declared[0] >> read.declared[1] >> read.declared[2] >> key[4] >> read.multiple))
        return false;
    if (key[0] != "fixed_bytes" || key[1] != "bytes_per_voxel" || key[2] != "first_use_bytes" ||
        key[3] != "declared" || key[4] != "multiple")
        return false;
    // Anything a measurement on a real machine can give, and nothing the
    // plan's sums could overflow on; a record saying a model runs in no
    // memory at all was not measured.
    const auto within = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
    if (!within(read.fixed_bytes, 0, kMaxRecordedBytes) || !within(read.first_use_bytes, 0, kMaxRecordedBytes) ||
        !(read.bytes_per_voxel >= 0.0 && read.bytes_per_voxel <= kMaxBytesPerVoxel) ||
        !within(read.multiple, 1, kMaxTileExtent) || (read.fixed_bytes == 0 && read.bytes_per_voxel == 0.0))
        return false;
    for (int64_t extent : read.declared)
        if (!within(extent, -1, kMaxTileExtent)) return false;
    std::string rest;
    if (in >> rest) return false;
    m = read;
    return true;
}

bool read_model_memory_file(const std::string& path, ModelMemory& m) {
    const FileBytes file = read_regular_file(path, kMaxRecordFileBytes, false);
    return file.problem.empty() && parse_model_memory(file.bytes, m);
}

std::string model_memory_cache_name(const std::string& model_sha256, int32_t threads, bool arena,
                                    const std::string& library_version, const std::string& cpu_model) {
    // Another library version or processor changes the figure as much as
    // another model does; the short digest keeps the name readable.
    const std::string machine = sha256_hex(library_version + "\n" + cpu_model).substr(0, 16);
    return model_sha256 + (arena ? "-arena" : "-noarena") + "-t" + std::to_string(threads) + "-" + machine + ".txt";
}

bool write_model_memory_file(const std::string& path, const ModelMemory& m) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string text = model_memory_text(m);
    try {
        write_bytes_atomically(path, text.data(), text.size());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace detail

namespace {

// /proc/cpuinfo of a machine with a few hundred processors.
constexpr uint64_t kMaxCpuinfoBytes = uint64_t{64} << 20;

// Small tiles keep the measurement cheap; 64 voxels per axis (rounded up
// to the model's multiple) and a tile four times larger give a difference
// well above the page-level noise of the resident size.
constexpr int64_t kSmallEdge = 64;

struct Tiles {
    std::array<int64_t, 3> small, large;
};

Tiles measuring_tiles(const std::array<int64_t, 3>& declared, int64_t multiple) {
    const int64_t edge = std::min<int64_t>((kSmallEdge + multiple - 1) / multiple * multiple, 1024);
    Tiles t;
    for (int a = 0; a < 3; ++a) t.small[a] = t.large[a] = declared[a] > 0 ? declared[a] : edge;
    // Double the two last free axes (x first): four times the voxels.
    int doubled = 0;
    for (int a = 2; a >= 0 && doubled < 2; --a) {
        if (declared[a] > 0 || 2 * edge > 1024) continue;
        t.large[a] = 2 * edge;
        ++doubled;
    }
    return t;
}

int64_t voxels(const std::array<int64_t, 3>& t) { return t[0] * t[1] * t[2]; }

// Resident growth of one session built and run once on `tile`: from just
// before the session exists to the peak of its run. The tile's own input
// and output buffers exist before the baseline: the pipeline counts them
// apart.
int64_t session_growth(const ModelFile& model, const std::array<int64_t, 3>& tile, int64_t classes,
                       int32_t threads, const EngineTuning& tuning) {
    std::vector<float> in(static_cast<size_t>(voxels(tile)), 0.5f);
    std::vector<float> out(static_cast<size_t>(classes * voxels(tile)), 0.0f);
    release_free_heap();
    const bool peak_reset = reset_resident_peak();
    const int64_t base = resident_bytes();
    // As the sliding window runs it: in an arena of its own scope, and more
    // than once (without the arena, the heap's fragmentation grows on the
    // second run).
    std::unique_ptr<SharedArena> arena = share_arena(tuning);
    std::unique_ptr<Engine> engine = make_engine(model, tile, threads, "cpu", tuning, false);
    engine->run_tile(in.data(), out.data());
    engine->run_tile(in.data(), out.data());
    // Without the peak reset, what the session keeps after its run (the
    // arena holds its blocks) stands in for the peak.
    const int64_t peak = peak_reset ? resident_peak_bytes() : resident_bytes();
    engine.reset();
    arena.reset();
    release_free_heap();
    return std::max<int64_t>(peak - base, 0);
}

// The processor's name as the kernel reports it ("model name" of
// /proc/cpuinfo), empty where there is none.
std::string cpu_model_name() {
    const FileBytes info = read_regular_file("/proc/cpuinfo", kMaxCpuinfoBytes, true);
    std::istringstream lines(info.bytes);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("model name", 0) != 0) continue;
        const size_t colon = line.find(':');
        return colon == std::string::npos ? "" : line.substr(colon + 1);
    }
    return "";
}

std::string cache_file(const ModelFile& model, int32_t threads, const EngineTuning& tuning) {
    static const std::string cpu = cpu_model_name();
    return (std::filesystem::path(default_cache_dir()) / "memory" /
            detail::model_memory_cache_name(model.sha256(), threads, tuning.arena,
                                            inference_library_version(), cpu))
        .string();
}

}  // namespace

ModelMemory measure_model_memory(const ModelFile& model, int32_t threads, const EngineTuning& tuning) {
    ModelMemory m;
    int64_t classes = 0;
    // What stays resident after a first session is gone: the library's code
    // and the shared environment.
    release_free_heap();
    const int64_t before = resident_bytes();
    {
        std::unique_ptr<Engine> probe = make_engine(model, {kSmallEdge, kSmallEdge, kSmallEdge}, threads, "cpu",
                                                    tuning, false);
        m.declared = probe->declared_extents();
        m.multiple = probe->extent_multiple();
        classes = probe->num_classes();
    }
    const Tiles tiles = measuring_tiles(m.declared, m.multiple);
    release_free_heap();
    m.first_use_bytes = std::max<int64_t>(resident_bytes() - before, 0);
    const int64_t small = session_growth(model, tiles.small, classes, threads, tuning);
    if (tiles.large == tiles.small) {
        m.fixed_bytes = small;  // every extent fixed: one tile size only
        return m;
    }
    const int64_t large = session_growth(model, tiles.large, classes, threads, tuning);
    m.bytes_per_voxel = std::max(0.0, static_cast<double>(large - small) /
                                          static_cast<double>(voxels(tiles.large) - voxels(tiles.small)));
    m.fixed_bytes = std::max<int64_t>(small - static_cast<int64_t>(m.bytes_per_voxel * voxels(tiles.small)), 0);
    return m;
}

ModelMemory model_memory(const ModelFile& model, const Opts& opts) {
    const std::string path = cache_file(model, opts.thread, opts.tuning);
    ModelMemory cached;
    if (detail::read_model_memory_file(path, cached)) return cached;
    log_tag("memory", "measuring the working memory of %s (once per model file)", model.path().c_str());
    const ModelMemory m = measure_model_memory(model, opts.thread, opts.tuning);
    detail::write_model_memory_file(path, m);
    return m;
}

}  // namespace korv
