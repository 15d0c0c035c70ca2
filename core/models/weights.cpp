#include "core/models/weights.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "compression/deflux.hpp"
#include "core/models/curl_download.h"
#include "core/files/deflux_env.h"
#include "core/base/korv_log.h"
#include "core/models/onnx_structure.h"
#include "core/files/regular_file.h"
#include "core/files/temporary_file.h"

namespace korv {
namespace fs = std::filesystem;

namespace {

// Percent-encodes everything but the unreserved URL characters, so that a
// name reaches the server as one literal path segment or query value: curl
// rejects spaces, expands [..] and {..} as globs, and '&', '#' or '?' would
// otherwise change the query. Published names ("fold_0_fp16.onnx") pass
// unchanged. Example: "a b&c.onnx" -> "a%20b%26c.onnx".
std::string url_escape(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

const char* env_or_null(const char* name) {
    const char* value = std::getenv(name);
    return (value && value[0] != '\0') ? value : nullptr;
}

// A status that cannot be read counts as absent; directories count as present.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// The name the pipeline asks for when no model is given.
constexpr const char* kDefaultModelName = "fold_0_fp16.onnx";

std::string no_server_message(const std::string& name, const fs::path& dir) {
    const std::string missing = (dir / name).string();
    const std::string what = name == kDefaultModelName
                                 ? "no trained weights are installed (the default model " + missing
                                 : "model " + name + " is not installed (" + missing;
    return what + " does not exist) and no weights server is configured; pass a model file " +
           "(models = 'path/to/model.onnx', or --models FILE), put " + name + " into " +
           dir.string() + ", or set KORVANE_WEIGHTS_BASE_URL to a weights server";
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGKILL: return "SIGKILL";
        case SIGQUIT: return "SIGQUIT";
        default: return "a signal";
    }
}

// One fetch of a name: where it goes and how curl is asked.
struct Fetch {
    std::string name;
    fs::path dir, target;
    const char* progress;
    uint64_t limit_nbytes;

    // curl writes to its standard output, our scratch file; --url keeps a
    // prefix that starts with '-' from reading as an option.
    CurlEnd get(const std::string& url, int out_fd) const {
        return run_curl({"-fL", progress, "--max-filesize", std::to_string(limit_nbytes), "-o", "-",
                         "--url", url},
                        out_fd);
    }
    // A transfer that a signal ended stops the whole resolution: the user
    // (or the system) asked us to stop, so no further attempt is made.
    void stop_if_interrupted(const CurlEnd& end) const {
        if (end.signal != 0)
            throw std::runtime_error("download of " + name + " interrupted (curl ended by " +
                                     signal_name(end.signal) + ")");
    }
};

size_t file_size_of(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw std::runtime_error("failed to read " + path);
    return static_cast<size_t>(st.st_size);
}

std::vector<uint8_t> read_whole_fd(int fd, size_t nbytes, const std::string& path) {
    std::vector<uint8_t> bytes(nbytes);
    size_t done = 0;
    while (done < nbytes) {
        const ssize_t n = ::pread(fd, bytes.data() + done, nbytes - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("failed to read " + path);
        done += static_cast<size_t>(n);
    }
    return bytes;
}

void write_whole_fd(int fd, const std::vector<uint8_t>& bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("failed to write " + path);
        done += static_cast<size_t>(n);
    }
}

// A read-only view of a whole file, unmapped on destruction.
class MappedFile {
public:
    MappedFile(int fd, size_t nbytes, const std::string& path) : nbytes_(nbytes) {
        if (nbytes == 0) return;
        void* p = ::mmap(nullptr, nbytes, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) throw std::runtime_error("failed to read " + path);
        data_ = static_cast<const uint8_t*>(p);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), nbytes_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const uint8_t* data() const { return data_; }
    size_t size() const { return nbytes_; }

private:
    const uint8_t* data_ = nullptr;
    size_t nbytes_;
};

// Gives the finished scratch file the model's name, readable by all,
// unless something is there already: a model another process published
// meanwhile, or one put there by hand, is kept and this one removed.
// Either way `target` is then a complete file. A dangling link at `target`
// is replaced. False when the file could not be moved (errno set).
bool publish_model(TemporaryFile& file, const std::string& target) {
    struct stat st;
    switch (file.publish_if_absent(target, 0644)) {
        case Publish::placed: return true;
        // A link to nothing holds no one's file.
        case Publish::kept_existing: return ::stat(target.c_str(), &st) == 0 || file.replace(target, 0644);
        // Replacing a complete file with another complete one is still safe.
        case Publish::unsupported: return file.replace(target, 0644);
        default: return false;
    }
}

// The gzip form: downloaded, unpacked in memory, checked and published.
// True when the target is in place; false when this form is not to be had
// (the plain form is tried next), with the reason logged when the server
// did send something.
bool fetch_gzip_form(const Fetch& f, const std::string& url) {
    std::vector<uint8_t> packed;
    {
        TemporaryFile gz(f.dir.string(), f.name + ".gz.part-");
        if (!gz.ok()) return false;
        const CurlEnd end = f.get(url, gz.fd());
        f.stop_if_interrupted(end);
        if (!end.succeeded()) return false;
        try {
            const size_t nbytes = file_size_of(gz.fd(), gz.path());
            // curl enforces the bound only when the server announces the length.
            if (nbytes > f.limit_nbytes)
                throw std::runtime_error(url + " sent " + std::to_string(nbytes) +
                                         " bytes, more than the model size limit of " +
                                         std::to_string(f.limit_nbytes));
            packed = read_whole_fd(gz.fd(), nbytes, gz.path());
        } catch (const std::exception& e) {
            log_tag("weights", "gzip decode failed: %s", e.what());
            return false;
        }
    }  // the compressed scratch file is gone before the unpacked one exists
    try {
        // DEFLATE expands at most 1032-fold (a 258-byte match in two bits),
        // so the output region never needs to be larger than that.
        const uint64_t ratio_bound = static_cast<uint64_t>(packed.size()) * 1032 + 1024;
        deflux::zlib::InflateOptions options;
        options.threads = deflux_threads();
        options.max_output = std::min(f.limit_nbytes, ratio_bound);
        const std::vector<uint8_t> plain = deflux::zlib::inflate(packed.data(), packed.size(), options);
        const std::string defect = onnx_model_defect(plain.data(), plain.size());
        if (!defect.empty())
            throw std::runtime_error("unpacked file is not an ONNX model: " + url + " unpacks to " + defect);

        TemporaryFile out(f.dir.string(), f.name + ".part-");
        if (!out.ok()) throw std::runtime_error("failed to open " + f.target.string() + " for writing");
        write_whole_fd(out.fd(), plain, f.target.string());
        if (!publish_model(out, f.target.string())) throw std::runtime_error("failed to write " + f.target.string());
        log_tag("weights", "decompressed %s (%zu -> %zu bytes)", f.name.c_str(), packed.size(), plain.size());
        return true;
    } catch (const std::exception& e) {
        log_tag("weights", "gzip decode failed: %s", e.what());
        return false;
    }
}

// The plain form: downloaded into a scratch file, checked and published.
// False when curl failed; throws when the server sent something that is not
// a model.
bool fetch_plain_form(const Fetch& f, const std::string& url) {
    TemporaryFile part(f.dir.string(), f.name + ".part-");
    if (!part.ok()) return false;
    const CurlEnd end = f.get(url, part.fd());
    f.stop_if_interrupted(end);
    if (!end.succeeded()) return false;

    const size_t nbytes = file_size_of(part.fd(), part.path());
    // curl enforces the limit only when the server announces the length.
    if (nbytes > f.limit_nbytes)
        throw std::runtime_error("downloaded file is larger than the model size limit: " + url + " sent " +
                                 std::to_string(nbytes) + " bytes, the limit is " +
                                 std::to_string(f.limit_nbytes) + " (KORVANE_MAX_MODEL_BYTES)");
    {
        const MappedFile bytes(part.fd(), nbytes, part.path());
        const std::string defect = onnx_model_defect(bytes.data(), bytes.size());
        if (!defect.empty())
            throw std::runtime_error("downloaded file is not an ONNX model: " + url + " sent " + defect);
    }
    if (!publish_model(part, f.target.string())) throw std::runtime_error("failed to write " + f.target.string());
    return true;
}

}  // namespace

const char* variant_str(WeightVariant variant) {
    switch (variant) {
        case coreml: return "coreml";
        case mnn_n3d: return "mnn_n3d";
        default: return "dynshape";
    }
}

std::string default_cache_dir() {
    if (const char* dir = env_or_null("KORVANE_CACHE_DIR")) return dir;
    const char* home = env_or_null("HOME");
    return std::string(home ? home : ".") + "/.cache/korvane/models";
}

std::string default_weights_url(WeightVariant variant) {
    if (const char* base = env_or_null("KORVANE_WEIGHTS_BASE_URL")) return base;
    // No public server is known: the reserved .invalid domain never resolves,
    // so without an override every fetch fails fast with the full message.
    return std::string("https://weights.korvane.invalid/io/stat.cgi?action=get&db=korv_v03&doc=") +
           variant_str(variant) + "&file=";
}

namespace {

// `path` when it names a regular file of at most max_model_bytes() (through
// links); else a sentence: a pipe would hang every reader, a device or a
// folder gave a library's error or a read without end.
std::string model_file_checked(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("model " + path + " cannot be read: " + std::strerror(errno));
    if (const std::string problem = non_regular_problem(st.st_mode); !problem.empty())
        throw std::runtime_error("model " + path + " " + problem + ", not a model file");
    if (static_cast<uint64_t>(st.st_size) > max_model_bytes())
        throw std::runtime_error("model " + path + " is larger than " + std::to_string(max_model_bytes()) +
                                 " bytes (KORVANE_MAX_MODEL_BYTES)");
    return path;
}

}  // namespace

uint64_t max_model_bytes() {
    const char* text = env_or_null("KORVANE_MAX_MODEL_BYTES");
    if (!text) return kDefaultMaxModelBytes;
    uint64_t value = 0;
    bool ok = true;
    for (const char* c = text; *c && ok; ++c) {
        ok = *c >= '0' && *c <= '9' && value <= (UINT64_MAX - 9) / 10;
        value = value * 10 + static_cast<uint64_t>(*c - '0');
    }
    if (!ok || value == 0)
        throw std::runtime_error(std::string("KORVANE_MAX_MODEL_BYTES must be a whole number of bytes above 0, not '") +
                                 text + "'");
    return value;
}

std::string resolve_model_path(const std::string& spec, bool verbose, WeightVariant variant) {
    if (spec.empty()) throw std::runtime_error("empty model spec");
    if (path_exists(spec)) return model_file_checked(spec);
    // A path is the user's own file: looking for a published file of the
    // same name, or fetching one, would hide a typo behind another model.
    if (spec.find('/') != std::string::npos) throw std::runtime_error("model file not found: " + spec);
    // "." or ".." would make the cache directory (or its parent) the model.
    if (spec == "." || spec == "..") throw std::runtime_error("model spec names no file: " + spec);

    fs::path dir = default_cache_dir();
    if (variant != dynshape) dir /= variant_str(variant);
    const fs::path target = dir / spec;

    if (path_exists(target)) {
        log_tag("weights", "cached: %s", target.string().c_str());
        return model_file_checked(target.string());
    }
    // Without a configured server the default prefix names a host that
    // never resolves; say so plainly instead of running curl against it.
    if (!env_or_null("KORVANE_WEIGHTS_BASE_URL")) throw std::runtime_error(no_server_message(spec, dir));

    {
        std::error_code ec;
        fs::create_directories(dir, ec);  // a failure shows as a failed download
    }

    const Fetch fetch{spec, dir, target, verbose ? "-#" : "-s", max_model_bytes()};
    const std::string prefix = default_weights_url(variant);
    const std::string remote_name = url_escape(spec);

    const std::string url_gz = prefix + remote_name + ".gz";
    log_tag("weights", "fetching %s", url_gz.c_str());
    if (fetch_gzip_form(fetch, url_gz)) return target.string();

    const std::string url_plain = prefix + remote_name;
    log_tag("weights", "fetching %s -> %s", url_plain.c_str(), target.string().c_str());
    if (fetch_plain_form(fetch, url_plain)) return target.string();

    throw std::runtime_error("could not find or fetch model: " + spec +
                             "\n  looked in: " + dir.string() +
                             "\n  tried URL: " + url_gz +
                             "\n  also tried: " + url_plain +
                             "\nensure `curl` is on PATH, or pre-place the file at the cache path.");
}

}  // namespace korv
