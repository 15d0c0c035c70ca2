// Model downloads with the real curl from a web server on 127.0.0.1 that
// each test starts (serve.py): gzip and plain forms, corrupt and cut-off
// transfers, failure messages, and names full of shell syntax.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/korv_log.h"
#include "core/weights.h"
#include "tests/weights/console_capture.h"
#include "tests/weights/weights_test_util.h"

namespace {

using namespace korv_test;
using namespace std::chrono_literals;

class Server {
public:
    explicit Server(const fs::path& dir) {
        const fs::path portfile = dir.parent_path() / "port";
        fs::remove(portfile);
        pid_ = fork();
        if (pid_ == 0) {
            const std::string script = std::string(KORV_TEST_DIR) + "/serve.py";
            execl(KORV_PYTHON, KORV_PYTHON, script.c_str(), dir.c_str(), portfile.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 300 && !fs::exists(portfile); ++i) std::this_thread::sleep_for(20ms);
        port_ = read_text(portfile);
        if (port_.empty()) throw std::runtime_error("test server did not start");
    }
    ~Server() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string url() const { return "http://127.0.0.1:" + port_ + "/"; }

private:
    pid_t pid_ = -1;
    std::string port_;
};

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // Compressible but not trivial: a small alphabet.
    for (char& c : s) c = static_cast<char>('a' + rng() % 7);
    return s;
}

// gzip the bytes with the system gzip (an independent encoder). Fixed
// scratch names keep the test's own shell command free of quoting.
void write_gzip(const fs::path& path, const std::string& bytes) {
    const fs::path raw = path.parent_path() / "gzip_scratch";
    write_text(raw, bytes);
    const std::string cmd = "gzip -f '" + raw.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("gzip failed");
    fs::rename(raw.string() + ".gz", path);
}

// Served folder, cache folder and environment of one test.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        www_ = root_.path() / "www";
        cache_ = root_.path() / "cache";
        fs::create_directories(www_);
        server_ = std::make_unique<Server>(www_);
        env_.set("KORVANE_CACHE_DIR", cache_.string());
        env_.set("KORVANE_WEIGHTS_BASE_URL", server_->url());
        korv::set_verbose(true);
        console_text().clear();
    }
    void TearDown() override { korv::set_verbose(false); }

    std::string error_of(const std::string& spec) {
        try {
            korv::resolve_model_path(spec, false, korv::dynshape);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }
    bool logged(const std::string& line) const {
        return console_text().find("[weights]  " + line + "\n") != std::string::npos;
    }

    TempDir root_;
    fs::path www_, cache_;
    std::unique_ptr<Server> server_;
    EnvOverride env_;
};

TEST_F(Downloads, GzipFormFirstThenCachedWithoutServer) {
    const std::string model = random_bytes(300000, 1);
    write_gzip(www_ / "a.onnx.gz", model);
    write_text(www_ / "a.onnx", "the plain form must not be fetched");
    const auto gz_nbytes = fs::file_size(www_ / "a.onnx.gz");

    const std::string path = korv::resolve_model_path("a.onnx", false, korv::dynshape);
    EXPECT_EQ(path, (cache_ / "a.onnx").string());
    EXPECT_EQ(read_text(path), model);
    EXPECT_EQ(listing(cache_), (std::set<std::string>{"a.onnx"}));  // the .gz is gone
    EXPECT_TRUE(logged("fetching " + server_->url() + "a.onnx.gz"));
    EXPECT_TRUE(logged("decompressed a.onnx (" + std::to_string(gz_nbytes) + " -> 300000 bytes)"));

    server_->stop();
    console_text().clear();
    EXPECT_EQ(korv::resolve_model_path("a.onnx", false, korv::dynshape), path);
    EXPECT_EQ(console_text(), "[weights]  cached: " + path + "\n");
}

TEST_F(Downloads, PlainFormAndVariantDirectory) {
    write_text(www_ / "b.onnx", "plain model");
    const fs::path want = cache_ / "coreml" / "b.onnx";
    EXPECT_EQ(korv::resolve_model_path("b.onnx", false, korv::coreml), want.string());
    EXPECT_EQ(read_text(want), "plain model");
    EXPECT_EQ(listing(cache_), (std::set<std::string>{"coreml", "coreml/b.onnx"}));
    EXPECT_TRUE(logged("fetching " + server_->url() + "b.onnx -> " + want.string()));
}

TEST_F(Downloads, CorruptGzipFallsBackToPlain) {
    write_text(www_ / "c.onnx.gz", std::string("\x1f\x8b\x08\x00", 4) + random_bytes(5000, 2));
    write_text(www_ / "c.onnx", "plain model");
    EXPECT_EQ(read_text(korv::resolve_model_path("c.onnx", false, korv::dynshape)), "plain model");
    EXPECT_TRUE(logged("gzip decode failed: gzip decode failed (corrupt stream)"));
    EXPECT_EQ(listing(cache_), (std::set<std::string>{"c.onnx"}));
}

TEST_F(Downloads, FailuresLeaveNothingBehind) {
    const std::string u = server_->url();
    const fs::path empty_bin = root_.path() / "empty_bin";
    fs::create_directories(empty_bin);
    const std::string gz_half = random_bytes(400000, 3);
    write_gzip(www_ / "drop-m.onnx.gz", gz_half);
    write_text(www_ / "drop-m.onnx", random_bytes(400000, 4));
    write_gzip(www_ / "drop-n.onnx.gz", random_bytes(400000, 5));  // cut-off gzip, no plain

    struct Row {
        const char* name;
        bool no_curl;
    };
    const Row rows[] = {
        {"missing.onnx", false},  // neither form on the server
        {"drop-m.onnx", false},   // both transfers cut off halfway
        {"drop-n.onnx", false},   // gzip cut off, plain missing
        {"missing.onnx", true},   // curl not on PATH
    };
    for (const Row& r : rows) {
        EnvOverride path_env;
        if (r.no_curl) path_env.set("PATH", empty_bin.string());
        const std::string want = std::string("could not find or fetch model: ") + r.name +
                                 "\n  looked in: " + cache_.string() +
                                 "\n  tried URL: " + u + r.name + ".gz" +
                                 "\n  also tried: " + u + r.name +
                                 "\nensure `curl` is on PATH, or pre-place the file at the cache path.";
        EXPECT_EQ(error_of(r.name), want) << r.name;
        EXPECT_EQ(listing(cache_), std::set<std::string>{}) << r.name;
    }
}

// A process killed while the model streams in must not leave a partial file
// where later calls would take it as the model.
TEST_F(Downloads, KilledMidTransferLeavesNoModel) {
    write_text(www_ / "stall-k.onnx", random_bytes(2000000, 6));
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        try {
            korv::resolve_model_path("stall-k.onnx", false, korv::dynshape);
        } catch (...) {
        }
        _exit(0);
    }
    setpgid(child, child);
    // Wait until most of the half that the server sends has arrived.
    bool streaming = false;
    for (int i = 0; i < 500 && !streaming; ++i) {
        std::this_thread::sleep_for(20ms);
        std::error_code ec;
        for (auto it = fs::directory_iterator(cache_, ec); !ec && it != fs::end(it); it.increment(ec))
            if (fs::file_size(it->path(), ec) >= 500000) streaming = true;
    }
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(streaming);
    EXPECT_FALSE(fs::exists(cache_ / "stall-k.onnx"));
    EnvOverride env;
    env.set("KORVANE_WEIGHTS_BASE_URL", "http://127.0.0.1:9/");  // nothing listens there
    EXPECT_NE(error_of("stall-k.onnx").find("could not find or fetch model"), std::string::npos);
}

// Names and cache paths full of shell syntax: curl is the only program that
// runs (a wrapper on PATH records its arguments), it gets every word
// literally, and the server sees the name as given.
TEST_F(Downloads, ShellSyntaxInNamesAndPaths) {
    const fs::path bin = root_.path() / "bin";
    fs::create_directories(bin);
    const fs::path argv_log = root_.path() / "argv";
    write_text(bin / "curl", "#!/bin/sh\nprintf '%s\\0' \"$@\" >> \"$KORV_CURL_ARGV\"\n"
                             "exec /usr/bin/curl \"$@\"\n");
    fs::permissions(bin / "curl", fs::perms::owner_all);
    const fs::path cache = root_.path() / "cache dir's $(touch marker0)";
    env_.set("KORVANE_CACHE_DIR", cache.string());
    env_.set("KORV_CURL_ARGV", argv_log.string());
    env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    const fs::path old_cwd = fs::current_path();
    fs::current_path(root_.path());  // where a relative `touch` would land

    // {name, gzip form on the server, verbose}
    struct Row {
        std::string name;
        bool gz;
        bool verbose;
    };
    const Row rows[] = {
        {"it's $(touch marker1); `touch marker2` & x.onnx", true, false},
        {"a b [1-2] {c,d} %41 #?&file=z.onnx", false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.gz)
            write_gzip(www_ / (r.name + ".gz"), "model " + r.name);
        else
            write_text(www_ / r.name, "model " + r.name);
        fs::remove(argv_log);

        const std::string path = korv::resolve_model_path(r.name, r.verbose, korv::dynshape);
        EXPECT_EQ(path, (cache / r.name).string());
        EXPECT_EQ(read_text(path), "model " + r.name);

        std::vector<std::string> args;
        const std::string log = read_text(argv_log);
        for (size_t at = 0; at < log.size();) {
            const size_t end = log.find('\0', at);
            args.push_back(log.substr(at, end - at));
            at = end + 1;
        }
        // One call per attempt, each: -fL, progress, -o, output path, URL.
        ASSERT_EQ(args.size(), r.gz ? 5u : 10u);
        const char* progress = r.verbose ? "-#" : "-s";
        for (size_t call = 0; call < args.size() / 5; ++call) {
            EXPECT_EQ(args[5 * call], "-fL");
            EXPECT_EQ(args[5 * call + 1], progress);
            EXPECT_EQ(args[5 * call + 2], "-o");
            EXPECT_EQ(fs::path(args[5 * call + 3]).parent_path(), cache);
        }
        EXPECT_EQ(args[3], (cache / (r.name + ".gz")).string());
    }
    fs::current_path(old_cwd);
    for (const std::string& entry : listing(root_.path())) {
        const std::string last = fs::path(entry).filename().string();
        EXPECT_TRUE(last != "marker0" && last != "marker1" && last != "marker2") << entry;
    }
    EXPECT_TRUE(fs::exists(cache));
}

}  // namespace
