// Scratch directories and environment overrides for the weights tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace korv_test {

namespace fs = std::filesystem;

// Owns one new directory from construction to destruction; copying is deleted because two owners
// would each remove the same tree.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/korv_weights_XXXXXX";
        // mkdtemp overwrites the trailing X characters in place, so it needs a writable,
        // null-terminated buffer.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~TempDir() {
        // With an error_code, a failed removal doesn't throw out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets or unsets variables for the lifetime of the object, then restores them.
class EnvOverride {
public:
    // An empty optional means the variable did not exist before, so it is unset again, not left as
    // an empty string.
    ~EnvOverride() {
        for (const auto& [name, old] : saved_) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first call for a name saves the old value; saving again on a second call would
        // record the override itself and restore that.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A file that can't be opened reads as an empty string, which is how Server notices a port file
// that never appeared.
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Every entry below `dir`, relative, sorted; empty when `dir` is missing.
inline std::set<std::string> listing(const fs::path& dir) {
    // Directories count as entries too: a lone coreml/b.onnx yields both "coreml" and
    // "coreml/b.onnx".
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        names.insert(fs::relative(it->path(), dir).string());
    return names;
}

}  // namespace korv_test
