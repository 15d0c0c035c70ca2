// Model downloads with the real curl from a web server on 127.0.0.1 that
// each test starts (serve.py): gzip and plain forms, corrupt and cut-off
// transfers, pages that are not models, the size bound, links planted in
// the cache, concurrent fetches, signals during a transfer, failure
// messages, and names full of shell syntax. The models served are written
// by python3-onnx (make_model.py).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "core/files/pending_removals.h"
#include "core/base/korv_log.h"
#include "core/models/weights.h"
#include "tests/common/console_capture.h"
#include "tests/models/weights_test_util.h"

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

// A valid ONNX model from python3-onnx with a float initializer of about
// `payload_nbytes` bytes.
std::string onnx_model(const fs::path& scratch_dir, size_t payload_nbytes) {
    const fs::path out = scratch_dir / "made.onnx";
    const std::string cmd = std::string(KORV_PYTHON) + " '" + KORV_TEST_DIR + "/make_model.py' '" +
                            out.string() + "' " + std::to_string(payload_nbytes);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_model.py failed");
    std::string bytes = read_text(out);
    fs::remove(out);
    return bytes;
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
    std::string model(size_t payload_nbytes) { return onnx_model(root_.path(), payload_nbytes); }

    // Puts a curl on PATH that records, per call, its pid (KORV_CURL_PID,
    // overwritten), its arguments (KORV_CURL_ARGV, NUL-terminated words) and
    // the file its standard output is (KORV_CURL_OUT, one line per call),
    // then becomes the real curl under the same pid.
    void wrap_curl() {
        const fs::path bin = root_.path() / "bin";
        fs::create_directories(bin);
        write_text(bin / "curl",
                   "#!/bin/sh\n"
                   "echo $$ > \"${KORV_CURL_PID:-/dev/null}\"\n"
                   "printf '%s\\0' \"$@\" >> \"${KORV_CURL_ARGV:-/dev/null}\"\n"
                   "out=$(readlink /proc/$$/fd/1)\n"
                   "echo \"$out\" >> \"${KORV_CURL_OUT:-/dev/null}\"\n"
                   "exec /usr/bin/curl \"$@\"\n");
        fs::permissions(bin / "curl", fs::perms::owner_all);
        env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    }

    TempDir root_;
    fs::path www_, cache_;
    std::unique_ptr<Server> server_;
    EnvOverride env_;
};

TEST_F(Downloads, GzipFormFirstThenCachedWithoutServer) {
    const std::string model = this->model(300000);
    write_gzip(www_ / "a.onnx.gz", model);
    write_text(www_ / "a.onnx", "the plain form must not be fetched");
    const auto gz_nbytes = fs::file_size(www_ / "a.onnx.gz");

    const std::string path = korv::resolve_model_path("a.onnx", false, korv::dynshape);
    EXPECT_EQ(path, (cache_ / "a.onnx").string());
    EXPECT_EQ(read_text(path), model);
    EXPECT_EQ(listing(cache_), (std::set<std::string>{"a.onnx"}));  // the .gz is gone
    EXPECT_TRUE(logged("fetching " + server_->url() + "a.onnx.gz"));
    EXPECT_TRUE(logged("decompressed a.onnx (" + std::to_string(gz_nbytes) + " -> " +
                       std::to_string(model.size()) + " bytes)"));

    server_->stop();
    console_text().clear();
    EXPECT_EQ(korv::resolve_model_path("a.onnx", false, korv::dynshape), path);
    EXPECT_EQ(console_text(), "[weights]  cached: " + path + "\n");
}

TEST_F(Downloads, PlainFormAndVariantDirectory) {
    const std::string plain = model(1000);
    write_text(www_ / "b.onnx", plain);
    const fs::path want = cache_ / "coreml" / "b.onnx";
    EXPECT_EQ(korv::resolve_model_path("b.onnx", false, korv::coreml), want.string());
    EXPECT_EQ(read_text(want), plain);
    EXPECT_EQ(listing(cache_), (std::set<std::string>{"coreml", "coreml/b.onnx"}));
    EXPECT_TRUE(logged("fetching " + server_->url() + "b.onnx -> " + want.string()));
}

TEST_F(Downloads, CorruptGzipFallsBackToPlain) {
    write_text(www_ / "c.onnx.gz", std::string("\x1f\x8b\x08\x00", 4) + random_bytes(5000, 2));
    const std::string plain = model(1000);
    write_text(www_ / "c.onnx", plain);
    EXPECT_EQ(read_text(korv::resolve_model_path("c.onnx", false, korv::dynshape)), plain);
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

// Names and cache paths full of shell syntax: no shell runs at all (a
// wrapper curl on PATH records its arguments), curl gets every word
// literally, writes into a scratch file in the cache through its standard
// output, and the server sees the name as given.
TEST_F(Downloads, ShellSyntaxInNamesAndPaths) {
    wrap_curl();
    const fs::path argv_log = root_.path() / "argv", out_log = root_.path() / "out";
    const fs::path cache = root_.path() / "cache dir's $(touch marker0)";
    env_.set("KORVANE_CACHE_DIR", cache.string());
    env_.set("KORV_CURL_ARGV", argv_log.string());
    env_.set("KORV_CURL_OUT", out_log.string());
    const fs::path old_cwd = fs::current_path();
    fs::current_path(root_.path());  // where a relative `touch` would land

    // {name, gzip form on the server, verbose}
    struct Row {
        std::string name;
        bool gz;
        bool verbose;
        size_t payload_nbytes;  // tells the two models apart
    };
    const Row rows[] = {
        {"it's $(touch marker1); `touch marker2` & x.onnx", true, false, 1000},
        {"a b [1-2] {c,d} %41 #?&file=z.onnx", false, true, 2000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string served = model(r.payload_nbytes);
        if (r.gz)
            write_gzip(www_ / (r.name + ".gz"), served);
        else
            write_text(www_ / r.name, served);
        fs::remove(argv_log);
        fs::remove(out_log);

        const std::string path = korv::resolve_model_path(r.name, r.verbose, korv::dynshape);
        EXPECT_EQ(path, (cache / r.name).string());
        EXPECT_EQ(read_text(path), served);

        std::vector<std::string> args;
        const std::string log = read_text(argv_log);
        for (size_t at = 0; at < log.size();) {
            const size_t end = log.find('\0', at);
            args.push_back(log.substr(at, end - at));
            at = end + 1;
        }
        // One call per attempt, each: -fL, progress, the size bound, output
        // to stdout, the URL.
        const size_t words = 8;
        ASSERT_EQ(args.size(), r.gz ? words : 2 * words);
        const char* progress = r.verbose ? "-#" : "-s";
        const std::string bound = std::to_string(korv::kDefaultMaxModelBytes);
        for (size_t call = 0; call < args.size() / words; ++call) {
            const std::vector<std::string> want = {"-fL", progress, "--max-filesize", bound, "-o", "-",
                                                   "--url", ""};
            for (size_t i = 0; i + 1 < words; ++i) EXPECT_EQ(args[words * call + i], want[i]);
        }
        EXPECT_EQ(args[words - 1].rfind(server_->url(), 0), 0u) << args[words - 1];
        // curl's standard output was a scratch file in the cache, never a
        // name derived from the model name alone.
        std::istringstream outs(read_text(out_log));
        std::string out;
        size_t calls = 0;
        while (std::getline(outs, out)) {
            ++calls;
            EXPECT_EQ(fs::path(out).parent_path(), cache) << out;
            EXPECT_NE(out, (cache / (r.name + ".gz")).string());
        }
        EXPECT_EQ(calls, args.size() / words);
    }
    fs::current_path(old_cwd);
    for (const std::string& entry : listing(root_.path())) {
        const std::string last = fs::path(entry).filename().string();
        EXPECT_TRUE(last != "marker0" && last != "marker1" && last != "marker2") << entry;
    }
    EXPECT_EQ(listing(cache).size(), 2u);  // the two models, no scratch files
}

bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// What a server sends with status 200 in place of the model: a web page, a
// body cut short without an announced length, nothing. None of it enters
// the cache, and the message says what arrived.
TEST_F(Downloads, ReceivedFilesThatAreNotModels) {
    const std::string u = server_->url();
    const std::string good = model(1000), big = model(300000);
    const std::string page = "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n";
    const std::string half = std::to_string(big.size() / 2);
    write_text(www_ / "cut-b.onnx", big);
    write_text(www_ / "empty.onnx", "");
    write_gzip(www_ / "c.onnx.gz", page);
    write_text(www_ / "c.onnx", good);
    write_gzip(www_ / "d.onnx.gz", big.substr(0, big.size() / 2));
    const std::string five_lines_d = "could not find or fetch model: d.onnx\n  looked in: " + cache_.string() +
                                     "\n  tried URL: " + u + "d.onnx.gz\n  also tried: " + u +
                                     "d.onnx\nensure `curl` is on PATH, or pre-place the file at the cache path.";

    struct Row {
        std::string name;
        std::string error;      // exact; empty: the call succeeds with `good`
        std::string error_end;  // when the exact length is the server's business
        std::string log;        // a line that must be logged, or empty
    };
    const Row rows[] = {
        // a web front end answers every URL with a page
        {"html-a.onnx", "", " bytes starting with '<!DOCTYPE html>'",
         "gzip decode failed: gzip decode failed (corrupt stream)"},
        // the connection closes halfway and nothing announced the length
        {"cut-b.onnx", "downloaded file is not an ONNX model: " + u + "cut-b.onnx sent " + half +
                           " bytes of an ONNX model cut short (a field runs past the end)", "", ""},
        {"empty.onnx", "downloaded file is not an ONNX model: " + u + "empty.onnx sent an empty file", "", ""},
        // the gzip form holds a page: logged, and the plain form is used
        {"c.onnx", "", "",
         "gzip decode failed: unpacked file is not an ONNX model: " + u + "c.onnx.gz unpacks to " +
             std::to_string(page.size()) + " bytes starting with '<!DOCTYPE html>'"},
        // the gzip form holds half a model, and there is no plain form
        {"d.onnx", five_lines_d, "",
         "gzip decode failed: unpacked file is not an ONNX model: " + u + "d.onnx.gz unpacks to " + half +
             " bytes of an ONNX model cut short (a field runs past the end)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        console_text().clear();
        const std::string error = error_of(r.name);
        if (!r.error_end.empty()) {
            EXPECT_TRUE(starts_with(error, "downloaded file is not an ONNX model: " + u + r.name + " sent "))
                << error;
            EXPECT_EQ(error.substr(error.size() - std::min(error.size(), r.error_end.size())), r.error_end);
            EXPECT_EQ(listing(cache_), std::set<std::string>{});
        } else if (!r.error.empty()) {
            EXPECT_EQ(error, r.error);
            EXPECT_EQ(listing(cache_), std::set<std::string>{});
        } else {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(read_text(cache_ / r.name), good);
            EXPECT_EQ(listing(cache_), std::set<std::string>{r.name});
            fs::remove(cache_ / r.name);
        }
        if (!r.log.empty()) {
            EXPECT_TRUE(logged(r.log)) << console_text();
        }
    }
}

// KORVANE_MAX_MODEL_BYTES bounds what a download may produce: the gzip form
// stops inflating at the bound, curl refuses an announced length beyond it.
TEST_F(Downloads, SizeBound) {
    const std::string u = server_->url();
    const std::string big = model(300000), small = model(1000);
    write_gzip(www_ / "big.onnx.gz", big);
    write_text(www_ / "big.onnx", big);
    write_text(www_ / "cut-big.onnx", big + big);  // half of it (a whole model) arrives, length unknown
    write_gzip(www_ / "small.onnx.gz", small);

    env_.set("KORVANE_MAX_MODEL_BYTES", "100000");
    EXPECT_EQ(error_of("big.onnx"), "could not find or fetch model: big.onnx\n  looked in: " + cache_.string() +
                                        "\n  tried URL: " + u + "big.onnx.gz\n  also tried: " + u +
                                        "big.onnx\nensure `curl` is on PATH, or pre-place the file at the cache path.");
    EXPECT_TRUE(logged("gzip decode failed: gzip stream inflates to more than 100000 bytes")) << console_text();
    // Newer curl stops an unannounced body at the bound itself; older curl
    // delivers it and the size check refuses it.
    const std::string cut = error_of("cut-big.onnx");
    EXPECT_TRUE(starts_with(cut, "downloaded file is larger than the model size limit: " + u + "cut-big.onnx sent " +
                                     std::to_string(big.size()) + " bytes, the limit is 100000") ||
                starts_with(cut, "could not find or fetch model: cut-big.onnx\n"))
        << cut;
    EXPECT_EQ(listing(cache_), std::set<std::string>{});
    EXPECT_EQ(read_text(korv::resolve_model_path("small.onnx", false, korv::dynshape)), small);

    for (const char* bad : {"12x", "0", "-5", "99999999999999999999999"}) {
        env_.set("KORVANE_MAX_MODEL_BYTES", bad);
        EXPECT_EQ(error_of("big.onnx"),
                  std::string("KORVANE_MAX_MODEL_BYTES must be a whole number of bytes above 0, not '") + bad + "'");
    }
}

// Links planted at the names that scratch files once had, and a dangling
// link at the model's own name: nothing is written through them.
TEST_F(Downloads, PlantedLinksAreNotFollowed) {
    const fs::path victim = root_.path() / "victim", never = root_.path() / "never_created";
    write_text(victim, "victim");
    const std::string served = model(1000);
    const std::string pid = std::to_string(::getpid());
    struct Row {
        std::string name;
        bool gz;
    };
    for (const Row& r : {Row{"p.onnx", true}, Row{"q.onnx", false}}) {
        SCOPED_TRACE(r.name);
        if (r.gz)
            write_gzip(www_ / (r.name + ".gz"), served);
        else
            write_text(www_ / r.name, served);
        fs::create_directories(cache_);
        for (const std::string& trap : {r.name + ".gz", r.name + ".part" + pid, r.name + ".gz.part" + pid})
            fs::create_symlink(victim, cache_ / trap);
        fs::create_symlink(never, cache_ / r.name);

        EXPECT_EQ(korv::resolve_model_path(r.name, false, korv::dynshape), (cache_ / r.name).string());
        EXPECT_FALSE(fs::is_symlink(cache_ / r.name));
        EXPECT_EQ(read_text(cache_ / r.name), served);
        EXPECT_EQ(read_text(victim), "victim");
        EXPECT_FALSE(fs::exists(never));
        EXPECT_TRUE(fs::is_symlink(cache_ / (r.name + ".gz")));
    }
}

// Runs `body` in a child process of its own process group; the child exits
// with what body returns.
pid_t in_child(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        _exit(body());
    }
    setpgid(child, child);
    return child;
}

// Two processes fetch the same name at the same time (the server sends
// the file only once both are waiting): both get a complete model, and only
// that model is left in the cache.
TEST_F(Downloads, ConcurrentFetchesOfOneName) {
    const std::string served = model(200000);
    write_text(www_ / "pair-e.onnx", served);
    const std::string want = (cache_ / "pair-e.onnx").string();
    pid_t children[2];
    for (pid_t& child : children)
        child = in_child([&] {
            try {
                return korv::resolve_model_path("pair-e.onnx", false, korv::dynshape) == want ? 0 : 1;
            } catch (...) {
                return 2;
            }
        });
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(read_text(want), served);
    EXPECT_EQ(listing(cache_), std::set<std::string>{"pair-e.onnx"});
}

volatile sig_atomic_t g_host_saw_signal = 0;
extern "C" void note_signal(int) { g_host_saw_signal = 1; }

// A signal during a transfer ends the download and the run: no other URL
// is tried, no scratch file stays, and curl does not outlive the process.
// This process adopts orphans (a subreaper), so it can wait for curl itself
// once the process that started curl is gone: a curl that went on running
// would go on until the server gives up, and end by exiting, not by a signal.
TEST_F(Downloads, SignalsEndTheDownloadAndTheRun) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    wrap_curl();
    const fs::path pid_file = root_.path() / "curl_pid", message = root_.path() / "message";
    env_.set("KORV_CURL_PID", pid_file.string());
    write_gzip(www_ / "stall-i.onnx.gz", random_bytes(2000000, 7));
    write_text(www_ / "stall-i.onnx", model(1000));  // a fallback would succeed

    enum Handler { host, cli };
    struct Row {
        int sig;
        bool to_group;  // Ctrl-C in a terminal signals the whole foreground group
        Handler handler;
        const char* why;
    };
    const Row rows[] = {
        {SIGINT, true, host, "Ctrl-C in Octave: the host handles SIGINT, curl dies of it"},
        {SIGINT, true, cli, "Ctrl-C on korvane-seg"},
        {SIGTERM, false, cli, "kill of korvane-seg alone"},
        {SIGHUP, false, cli, "hang-up of korvane-seg alone"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        fs::remove(pid_file);
        fs::remove(message);
        const pid_t child = in_child([&] {
            if (r.handler == cli) {
                korv::remove_temporary_on_interrupt();
            } else {
                struct sigaction sa {};
                sa.sa_handler = note_signal;
                sigaction(SIGINT, &sa, nullptr);
            }
            try {
                korv::resolve_model_path("stall-i.onnx", false, korv::dynshape);
                write_text(message, "(no error)");
            } catch (const std::exception& e) {
                write_text(message, e.what());
            }
            return 3;
        });
        // Wait until the stalled transfer has delivered what it will.
        bool streaming = false;
        for (int i = 0; i < 1000 && !streaming; ++i) {
            std::this_thread::sleep_for(20ms);
            std::error_code ec;
            for (auto it = fs::directory_iterator(cache_, ec); !ec && it != fs::end(it); it.increment(ec))
                if (fs::file_size(it->path(), ec) >= 100000) streaming = true;
        }
        const pid_t curl = static_cast<pid_t>(std::atoi(read_text(pid_file).c_str()));
        kill(r.to_group ? -child : child, r.sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(streaming);
        ASSERT_GT(curl, 0);

        if (r.handler == host) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
            EXPECT_EQ(read_text(message), "download of stall-i.onnx interrupted (curl ended by SIGINT)");
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.sig) << status;
        }
        int curl_status = 0;
        const pid_t reaped = waitpid(curl, &curl_status, 0);
        if (reaped == curl) {
            EXPECT_TRUE(WIFSIGNALED(curl_status)) << curl_status;
        } else {
            EXPECT_EQ(errno, ECHILD);  // the child reaped it: it had ended
        }
        EXPECT_EQ(listing(cache_), std::set<std::string>{});
    }
}

}  // namespace
