// Model resolution without a network: shell quoting, the environment's cache
// directory and URL prefix, and the paths that never download.
//
// The source is included so that the file-local quote() can be tested
// directly; the library's copy of it is then never linked in.
#include "core/weights.cpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/weights/console_capture.h"
#include "tests/weights/weights_test_util.h"

namespace {

using namespace korv_test;

// What /bin/sh makes of a command word.
std::string shell_echo(const std::string& word) {
    const std::string cmd = "printf %s " + word;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return "(popen failed)";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

TEST(WeightsQuote, ShellSeesTheTextUnchanged) {
    EXPECT_EQ(korv::quote("abc"), "'abc'");
    EXPECT_EQ(korv::quote(""), "''");
    EXPECT_EQ(korv::quote("it's"), "'it'\\''s'");
    const char* texts[] = {
        "it's",                    // quote inside
        "''",                      // nothing but quotes
        "a b\tc",                  // word splitting
        "$(touch marker) `id` $HOME",  // substitutions
        "x; rm -rf y & z | w > v", // command separators and redirections
        "*?[a]~{b,c}",             // globbing and expansions
        "back\\slash \"double\"",  // other quoting characters
        "line\nbreak",             // newline
        "-n",                      // looks like an option
    };
    for (const char* text : texts) EXPECT_EQ(shell_echo(korv::quote(text)), text) << text;
}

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

std::string resolve_error(const std::string& spec) {
    try {
        korv::resolve_model_path(spec, false, korv::dynshape);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(WeightsResolve, PathsThatNeverDownload) {
    TempDir root;
    const fs::path cache = root.path() / "cache";
    EnvOverride env;
    env.set("KORVANE_CACHE_DIR", cache.string());
    env.set("KORVANE_WEIGHTS_BASE_URL", "http://127.0.0.1:9/");  // nothing listens there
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
    EXPECT_EQ(korv::resolve_model_path(root.path().string(), false, korv::dynshape),
              root.path().string());  // a directory exists too

    // A missing path resolves through the cache by its last component.
    console_text().clear();
    EXPECT_EQ(korv::resolve_model_path("models/a.onnx", false, korv::dynshape),
              (cache / "a.onnx").string());
    EXPECT_EQ(console_text(), "[weights]  cached: " + (cache / "a.onnx").string() + "\n");
    write_text(cache / "coreml" / "b.onnx", "cached");
    EXPECT_EQ(korv::resolve_model_path("b.onnx", false, korv::coreml),
              (cache / "coreml" / "b.onnx").string());

    // Names that would make a directory the model.
    for (const char* spec : {"no/such/dir/", "no/such/.."})
        EXPECT_EQ(resolve_error(spec), std::string("model spec names no file: ") + spec);
    korv::set_verbose(false);
}

}  // namespace
