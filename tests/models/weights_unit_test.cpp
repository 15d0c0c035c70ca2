// Model resolution without a network: the environment's cache directory and
// URL prefix, the paths that never download, and the structural check that
// decides whether downloaded bytes are an ONNX model.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "core/base/korv_log.h"
#include "core/models/onnx_structure.h"
#include "core/models/weights.h"
#include "tests/common/console_capture.h"
#include "tests/models/weights_test_util.h"

namespace {

using namespace korv_test;

TEST(WeightsEnvironment, CacheDirectoryAndUrlPrefix) {
    using Opt = std::optional<std::string>;
    struct Row {
        Opt cache_dir, home;
        const char* want;
    };
    const Row dirs[] = {
        {"/srv/models", "/home/u", "/srv/models"},                // override taken unchanged
        {"rel/dir/", std::nullopt, "rel/dir/"},                   // relative, trailing slash kept
        {std::nullopt, "/home/u", "/home/u/.cache/korvane/models"},  // default under HOME
        {"", "/home/u", "/home/u/.cache/korvane/models"},         // empty override = unset
        {std::nullopt, std::nullopt, "./.cache/korvane/models"},  // no HOME
        {std::nullopt, "", "./.cache/korvane/models"},            // empty HOME
    };
    for (const Row& r : dirs) {
        EnvOverride env;
        env.set("KORVANE_CACHE_DIR", r.cache_dir);
        env.set("HOME", r.home);
        EXPECT_EQ(korv::default_cache_dir(), r.want);
    }

    EXPECT_STREQ(korv::variant_str(korv::dynshape), "dynshape");
    EXPECT_STREQ(korv::variant_str(korv::coreml), "coreml");
    EXPECT_STREQ(korv::variant_str(korv::mnn_n3d), "mnn_n3d");
    EXPECT_STREQ(korv::variant_str(static_cast<korv::WeightVariant>(7)), "dynshape");

    EnvOverride env;
    for (const Opt& unset : {Opt(std::nullopt), Opt("")}) {
        env.set("KORVANE_WEIGHTS_BASE_URL", unset);
        const std::string url = korv::default_weights_url(korv::coreml);
        const std::string tail = "/io/stat.cgi?action=get&db=korv_v03&doc=coreml&file=";
        ASSERT_GT(url.size(), tail.size());
        EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
        // a reserved name that never resolves
        EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
        EXPECT_NE(url.find(".invalid/io/"), std::string::npos) << url;
        EXPECT_NE(korv::default_weights_url(korv::dynshape).find("doc=dynshape&file="),
                  std::string::npos);
    }
    env.set("KORVANE_WEIGHTS_BASE_URL", "http://mirror.example/w/");
    EXPECT_EQ(korv::default_weights_url(korv::mnn_n3d), "http://mirror.example/w/");
}

std::string resolve_error(const std::string& spec, korv::WeightVariant variant = korv::dynshape) {
    try {
        korv::resolve_model_path(spec, false, variant);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Puts a curl on PATH that only leaves a mark, so a test can tell whether
// anything tried to download.
class CurlTrap {
public:
    CurlTrap(const fs::path& root, EnvOverride& env) : mark_(root / "curl_ran") {
        const fs::path bin = root / "trap_bin";
        fs::create_directories(bin);
        write_text(bin / "curl", "#!/bin/sh\ntouch '" + mark_.string() + "'\nexit 22\n");
        fs::permissions(bin / "curl", fs::perms::owner_all);
        env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
    }
    bool ran() const { return fs::exists(mark_); }

private:
    fs::path mark_;
};

TEST(WeightsResolve, PathsThatNeverDownload) {
    TempDir root;
    const fs::path cache = root.path() / "cache";
    EnvOverride env;
    env.set("KORVANE_CACHE_DIR", cache.string());
    env.set("KORVANE_WEIGHTS_BASE_URL", "http://127.0.0.1:9/");  // nothing listens there
    const CurlTrap curl(root.path(), env);
    korv::set_verbose(true);

    EXPECT_EQ(resolve_error(""), "empty model spec");

    // An existing file is used as given, byte for byte, even with a copy cached.
    fs::create_directories(cache / "coreml");
    write_text(cache / "a.onnx", "cached");
    write_text(root.path() / "a.onnx", "local");
    const std::string absolute = (root.path() / "a.onnx").string();
    EXPECT_EQ(korv::resolve_model_path(absolute, false, korv::dynshape), absolute);
    const std::string dotted = (root.path() / "." / "a.onnx").string();
    EXPECT_EQ(korv::resolve_model_path(dotted, false, korv::dynshape), dotted);
    // Something that exists but is no model file is named before anything
    // reads it: /dev/zero was read whole, a pipe hung, a folder gave the
    // stream library's words.
    const std::string fifo = (root.path() / "pipe.onnx").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root.path() / "zero.onnx");
    fs::create_directories(cache / "folder.onnx");
    const std::string big = (root.path() / "big.onnx").string();
    write_text(big, std::string(2000, 'x'));
    const struct {
        std::string spec, message;
    } not_models[] = {
        {root.path().string(), "model " + root.path().string() + " is a folder, not a model file"},
        {fifo, "model " + fifo + " is a named pipe, not a model file"},
        {(root.path() / "zero.onnx").string(), "model " + (root.path() / "zero.onnx").string() +
                                                   " is a device, not a model file"},
        {"folder.onnx", "model " + (cache / "folder.onnx").string() + " is a folder, not a model file"},
    };
    for (const auto& c : not_models) EXPECT_EQ(resolve_error(c.spec), c.message);
    env.set("KORVANE_MAX_MODEL_BYTES", "1000");
    EXPECT_EQ(resolve_error(big), "model " + big + " is larger than 1000 bytes (KORVANE_MAX_MODEL_BYTES)");
    env.set("KORVANE_MAX_MODEL_BYTES", std::nullopt);

    // A bare name resolves through the cache.
    console_text().clear();
    EXPECT_EQ(korv::resolve_model_path("a.onnx", false, korv::dynshape), (cache / "a.onnx").string());
    EXPECT_EQ(console_text(), "[weights]  cached: " + (cache / "a.onnx").string() + "\n");
    write_text(cache / "coreml" / "b.onnx", "cached");
    EXPECT_EQ(korv::resolve_model_path("b.onnx", false, korv::coreml),
              (cache / "coreml" / "b.onnx").string());

    // A path that does not exist is the user's typo: neither a cached file
    // of the same name nor a download may stand in for it.
    const std::string missing_paths[] = {
        "models/a.onnx",                            // its name is cached
        "./a.onnx.bak",                             // relative
        (root.path() / "none" / "a.onnx").string(),  // absolute
        "no/such/dir/",                             // names a folder
        "no/such/..",
    };
    for (const std::string& spec : missing_paths)
        EXPECT_EQ(resolve_error(spec), "model file not found: " + spec);
    EXPECT_FALSE(curl.ran());
    korv::set_verbose(false);
}

// No weights server configured: one sentence with what to do, and no curl.
TEST(WeightsResolve, NoServerConfigured) {
    TempDir root;
    const fs::path cache = root.path() / "cache";
    EnvOverride env;
    env.set("KORVANE_CACHE_DIR", cache.string());
    const CurlTrap curl(root.path(), env);
    const std::string advice =
        " does not exist) and no weights server is configured; pass a model file "
        "(models = 'path/to/model.onnx', or --models FILE), put ";
    const std::string tail = ", or set KORVANE_WEIGHTS_BASE_URL to a weights server";

    struct Row {
        std::optional<std::string> base_url;  // unset and empty are the same
        std::string name;
        korv::WeightVariant variant;
        std::string lead;  // the message up to the missing path
    };
    const Row rows[] = {
        // models = [] asks for the default name
        {std::nullopt, "fold_0_fp16.onnx", korv::dynshape, "no trained weights are installed (the default model "},
        {"", "fold_0_fp16.onnx", korv::dynshape, "no trained weights are installed (the default model "},
        {std::nullopt, "mine.onnx", korv::dynshape, "model mine.onnx is not installed ("},
        {std::nullopt, "mine.onnx", korv::coreml, "model mine.onnx is not installed ("},
    };
    for (const Row& r : rows) {
        env.set("KORVANE_WEIGHTS_BASE_URL", r.base_url);
        const fs::path dir = r.variant == korv::coreml ? cache / "coreml" : cache;
        EXPECT_EQ(resolve_error(r.name, r.variant),
                  r.lead + (dir / r.name).string() + advice + r.name + " into " + dir.string() + tail);
    }
    EXPECT_FALSE(curl.ran());
    EXPECT_FALSE(fs::exists(cache));  // nothing was created either
}

std::string bytes_of(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

std::string defect_of(const std::string& bytes) {
    return korv::onnx_model_defect(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Models that python3-onnx writes (and its checker accepts) pass; anything
// else that a server might send fails, with a phrase that says what it is.
TEST(OnnxStructure, ModelsPassEverythingElseIsNamed) {
    TempDir root;
    const fs::path one = root.path() / "one.onnx", two = root.path() / "two.onnx";
    const std::string script = std::string(KORV_TEST_DIR) + "/make_model.py";
    for (const auto& [path, args] : {std::pair{one, " 1000 1"}, std::pair{two, " 300000 3"}}) {
        const std::string cmd = std::string(KORV_PYTHON) + " '" + script + "' '" + path.string() + "'" + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const std::string model = read_text(one);
    EXPECT_EQ(defect_of(model), "");
    EXPECT_EQ(defect_of(read_text(two)), "");

    // A model with one opset_import (the last field) has no strict prefix
    // that is a model: wherever a transfer stops, the check fails.
    for (size_t n = 0; n < model.size(); ++n)
        EXPECT_NE(defect_of(model.substr(0, n)), "") << "prefix of " << n << " bytes";
    EXPECT_EQ(defect_of(model.substr(0, model.size() / 2)),
              std::to_string(model.size() / 2) + " bytes of an ONNX model cut short (a field runs past the end)");

    const std::string html = "<!DOCTYPE html>\n<html><body>Sign in</body></html>\n";
    struct Row {
        std::string bytes;
        std::string want;
    };
    const Row rows[] = {
        {"", "an empty file"},
        {html, std::to_string(html.size()) + " bytes starting with '<!DOCTYPE html>'"},
        {"Not Found", "9 bytes starting with 'Not Found'"},
        // a gzip file served as the plain form
        {bytes_of({0x1f, 0x8b, 8, 0, 0, 0, 0, 0}), "8 bytes starting with '\\x1f\\x8b\\x08\\x00\\x00\\x00\\x00\\x00'"},
        // the smallest structure that passes: ir_version 8, empty graph, empty opset_import
        {bytes_of({0x08, 8, 0x3a, 0, 0x42, 0}), ""},
        {bytes_of({0x08, 8, 0x42, 0}), "4 bytes of protobuf data without a graph"},
        {bytes_of({0x3a, 0, 0x42, 0}), "4 bytes of protobuf data without an ir_version"},
        {bytes_of({0x08, 8, 0x3a, 0}), "4 bytes of protobuf data without an opset_import"},
        // graph of two bytes holding an unterminated varint: damage inside a complete field
        {bytes_of({0x08, 8, 0x3a, 2, 0xff, 0xff, 0x42, 0}), "8 bytes starting with '\\x08\\x08:\\x02\\xff\\xffB\\x00'"},
        // graph holding a group (wire type 3), which ONNX never writes
        {bytes_of({0x08, 8, 0x3a, 1, 0x0b, 0x42, 0}), "7 bytes starting with '\\x08\\x08:\\x01\\x0bB\\x00'"},
        // field number 0
        {bytes_of({0x08, 8, 0x02, 0}), "4 bytes starting with '\\x08\\x08\\x02\\x00'"},
        // a varint of eleven bytes
        {bytes_of({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
         "12 bytes starting with '\\x08\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x01'"},
        // a length of 2^64 - 1 after the tag of the graph
        {bytes_of({0x08, 8, 0x3a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
         "13 bytes of an ONNX model cut short (a field runs past the end)"},
        // fixed-size fields that run past the end
        {bytes_of({0x08, 8, 0x11, 1, 2, 3}), "6 bytes of an ONNX model cut short (a field runs past the end)"},
        {bytes_of({0x08, 8, 0x15, 1, 2, 3}), "6 bytes of an ONNX model cut short (a field runs past the end)"},
    };
    for (const Row& r : rows) EXPECT_EQ(defect_of(r.bytes), r.want) << testing::PrintToString(r.bytes);
}

}  // namespace
