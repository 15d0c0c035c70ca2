#include "core/models/shipped_models.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/base/korv_log.h"

namespace korv {
namespace fs = std::filesystem;

namespace {

const char* env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Folder of the binary that holds this function: korvane.mex inside a host,
// or the korvane-seg executable. The main program may be reported by the
// name it was started with, so /proc/self/exe answers for it instead.
fs::path own_binary_dir() {
    Dl_info info{};
    std::error_code ec;
    if (dladdr(reinterpret_cast<void*>(&own_binary_dir), &info) && info.dli_fname &&
        info.dli_fname[0] == '/') {
        const fs::path p = fs::weakly_canonical(info.dli_fname, ec);
        if (!ec) return p.parent_path();
    }
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

}  // namespace

std::vector<std::string> onnx_files_in(const std::string& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code ec_file;
        if (p.extension() == ".onnx" && fs::is_regular_file(p, ec_file)) files.push_back(p.string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string shipped_models_dir() {
    if (const char* dir = env_or_null("KORVANE_MODELS_DIR"))
        return onnx_files_in(dir).empty() ? std::string() : std::string(dir);
    std::vector<fs::path> candidates;
    const fs::path bin = own_binary_dir();
    if (!bin.empty()) {
        candidates.push_back(bin / ".." / ".." / "models");
        candidates.push_back(bin / ".." / "share" / "korvane" / "models");
    }
    // The source tree this file was compiled from (the build passes
    // absolute paths), for binaries built outside it.
    candidates.push_back(fs::path(__FILE__).parent_path().parent_path() / "models");
    for (const fs::path& c : candidates) {
        std::error_code ec;
        const fs::path dir = fs::weakly_canonical(c, ec);
        if (!ec && !onnx_files_in(dir.string()).empty()) return dir.string();
    }
    return std::string();
}

std::vector<std::string> shipped_stand_in_files(WeightVariant variant) {
    if (env_or_null("KORVANE_WEIGHTS_BASE_URL")) return {};
    std::error_code ec;
    // A file of that name in the working folder is what the name resolves to.
    if (fs::exists(kDefaultModelName, ec)) return {};
    fs::path cached = default_cache_dir();
    if (variant != dynshape) cached /= variant_str(variant);
    cached /= kDefaultModelName;
    if (fs::exists(cached, ec)) return {};
    const std::string dir = shipped_models_dir();
    if (dir.empty()) return {};
    return onnx_files_in(dir);
}

std::vector<std::string> shipped_stand_in(WeightVariant variant) {
    std::vector<std::string> files = shipped_stand_in_files(variant);
    if (files.empty()) return files;
    const std::string dir = std::filesystem::path(files.front()).parent_path().string();
    log_tag("models", "no weights server configured and %s is not cached: using the shipped ensemble "
            "of %zu model%s in %s", kDefaultModelName, files.size(), files.size() == 1 ? "" : "s",
            dir.c_str());
    return files;
}

}  // namespace korv
