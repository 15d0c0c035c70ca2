#include "core/weights.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "compression/deflux.hpp"
#include "core/korv_log.h"

namespace korv {
namespace fs = std::filesystem;

namespace {

// Wraps `text` for a POSIX shell: inside single quotes nothing is special
// except the single quote itself, which closes the quote, is emitted escaped
// and reopens it. Example: it's -> 'it'\''s'; the empty text -> ''.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    out += '\'';
    return out;
}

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

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool run_curl(const char* progress, const fs::path& out, const std::string& url) {
    const std::string cmd =
        std::string("curl -fL ") + progress + " -o " + quote(out.string()) + " " + quote(url);
    return std::system(cmd.c_str()) == 0;
}

std::vector<uint8_t> read_whole_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("failed to open " + p.string());
    const std::streamoff end = in.tellg();
    if (end < 0) throw std::runtime_error("failed to read " + p.string());
    std::vector<uint8_t> bytes(static_cast<size_t>(end));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("failed to read " + p.string());
    return bytes;
}

// Unpacks the downloaded gzip file `gz` into `part` and renames that to
// `target`; throws with the reason on any failure (the caller cleans up).
size_t unpack_into_place(const fs::path& gz, const fs::path& part, const fs::path& target,
                         size_t& compressed_nbytes) {
    const std::vector<uint8_t> packed = read_whole_file(gz);
    compressed_nbytes = packed.size();
    const std::vector<uint8_t> plain =
        deflux::detail::inflate(packed.data(), packed.size(), vadrel::zlib::gzip);

    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("failed to open " + target.string() + " for writing");
    out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    out.close();  // a full disk may only show at the final flush
    if (!out) throw std::runtime_error("failed to write " + target.string());

    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) throw std::runtime_error("failed to write " + target.string());
    return plain.size();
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

std::string resolve_model_path(const std::string& spec, bool verbose, WeightVariant variant) {
    if (spec.empty()) throw std::runtime_error("empty model spec");
    if (path_exists(spec)) return spec;

    fs::path dir = default_cache_dir();
    if (variant != dynshape) dir /= variant_str(variant);
    const std::string name = fs::path(spec).filename().string();
    // "models/", "." or ".." would make the cache directory (or its parent)
    // the model.
    if (name.empty() || name == "." || name == "..")
        throw std::runtime_error("model spec names no file: " + spec);
    const fs::path target = dir / name;

    if (path_exists(target)) {
        log_tag("weights", "cached: %s", target.string().c_str());
        return target.string();
    }

    {
        std::error_code ec;
        fs::create_directories(dir, ec);  // a failure shows as a failed download
    }

    const std::string prefix = default_weights_url(variant);
    const char* progress = verbose ? "-#" : "-s";
    const std::string remote_name = url_escape(name);
    // Per-process scratch name beside the target: rename within one
    // directory is atomic, so `target` is either absent or complete.
    const fs::path part = dir / (name + ".part" + std::to_string(static_cast<long>(::getpid())));

    const std::string url_gz = prefix + remote_name + ".gz";
    const fs::path gz = dir / (name + ".gz");
    log_tag("weights", "fetching %s", url_gz.c_str());
    if (run_curl(progress, gz, url_gz) && path_exists(gz)) {
        try {
            size_t compressed_nbytes = 0;
            const size_t plain_nbytes = unpack_into_place(gz, part, target, compressed_nbytes);
            log_tag("weights", "decompressed %s (%zu -> %zu bytes)", name.c_str(),
                    compressed_nbytes, plain_nbytes);
            remove_quietly(gz);
            return target.string();
        } catch (const std::exception& e) {
            log_tag("weights", "gzip decode failed: %s", e.what());
            remove_quietly(part);
        }
    }
    remove_quietly(gz);  // a partial or undecodable download is of no further use

    const std::string url_plain = prefix + remote_name;
    log_tag("weights", "fetching %s -> %s", url_plain.c_str(), target.string().c_str());
    if (run_curl(progress, part, url_plain) && path_exists(part)) {
        std::error_code ec;
        fs::rename(part, target, ec);
        if (!ec) return target.string();
    }

    remove_quietly(part);
    throw std::runtime_error("could not find or fetch model: " + spec +
                             "\n  looked in: " + dir.string() +
                             "\n  tried URL: " + url_gz +
                             "\n  also tried: " + url_plain +
                             "\nensure `curl` is on PATH, or pre-place the file at the cache path.");
}

}  // namespace korv
