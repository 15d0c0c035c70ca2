// Every option through every front end: a value other than the default,
// given as the host's opts struct hands it over and as korvane-seg's flag
// gives it, must make the same record; the sidecar must show it under the
// option's name and nothing else; the rerun digest must change exactly for
// the options that change results. Sidecars and digests written before must
// still read the same.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cli/cli_args.h"
#include "study/provenance.h"
#include "core/options/option_rules.h"
#include "core/options/option_table.h"
#include "core/files/sha256.h"

namespace korv {
namespace {

using Json = nlohmann::json;

OptionValue text(const char* t) { return OptionValue::of_text(t); }
OptionValue number(double n) { return OptionValue::of_number(n); }

auto fields(const Opts& o) {
    const EngineTuning& t = o.tuning;
    return std::tie(o.compute, o.thread, o.patch, o.spacing, o.classes, o.out_classes, o.class_map, o.trt_cache,
                    o.verbose, o.tpm, o.tpm_t, o.tpm_uint8, o.input_warnings, o.upsample, o.bias_corrected, o.lowmem,
                    o.max_memory_mib,
                    o.max_memory_given, o.patch_given, o.spacing_given, o.arena_given, o.cudnn_max_workspace_given,
                    o.gpu_mem_limit_given, t.cudnn_max_workspace, t.arena_extend, t.cudnn_algo, t.gpu_mem_limit,
                    t.device_id, t.gpu_platform, t.mnn_fp16, t.mnn_buffer, t.arena, t.trt_cache);
}

Json sidecar_options(const Opts& o) { return Json::parse(options_json(o, "")); }

std::string digest(const Opts& o) {
    return settings_digest(o, {{"m.onnx", "ab12"}}, {"in.nii.gz", "cd34"}, std::nullopt);
}

struct Case {
    const char* name;
    bool host_key;                                  // a key of the host's opts struct
    OptionValue value;                              // as the host hands it over
    std::vector<std::string> flag;                  // the same on the command line; empty: no flag
    std::vector<std::pair<const char*, Json>> recorded;  // members of the sidecar's "Options" it sets
    bool changes_results;
    bool with_tpm = false;                          // given on top of tpm
};

const Case kCases[] = {
    {"compute", true, text("cpu"), {"--compute", "cpu"}, {{"Compute", "cpu"}}, true},
    {"thread", true, number(3), {"--threads", "3"}, {{"Threads", 3}}, false},
    {"spacing", true, number(1.5), {"--spacing=1.5"}, {{"Spacing", 1.5}}, true},
    {"classes", true, text("SPM"), {"--classes", "SPM"}, {{"Classes", "spm"}, {"OutputClasses", 6}}, true},
    {"trt_cache", true, text("/tmp/trt"), {}, {{"TrtCache", "/tmp/trt"}}, false},
    {"verbose", true, number(0), {"--quiet"}, {{"Verbose", false}}, false},
    {"patch", true, OptionValue::of_numbers({128, 96, 64}), {"--patch", "128,96,64"}, {{"Patch", {128, 96, 64}}}, true},
    {"cudnn_max_workspace", true, number(0), {}, {{"CudnnMaxWorkspace", 0}}, false},
    {"arena_extend", true, text("kSameAsRequested"), {}, {{"ArenaExtend", 1}}, false},
    {"cudnn_algo", true, text("Exhaustive"), {}, {{"CudnnAlgo", "EXHAUSTIVE"}}, false},
    {"gpu_mem_limit", true, number(4294967296.0), {}, {{"GpuMemLimit", 4294967296ull}}, false},
    {"gpu", true, text("1:2"), {"--gpu", "1:2"}, {{"Gpu", 2}, {"GpuPlatform", 1}}, false},
    {"gpu_platform", true, number(3), {}, {{"GpuPlatform", 3}}, false},
    {"mnn_fp16", true, number(1), {}, {{"MnnFp16", true}}, false},
    {"mnn_buffer", true, number(0), {}, {{"MnnBuffer", false}}, false},
    {"arena", true, number(0), {"--arena", "0"}, {{"Arena", false}}, false},
    {"lowmem", true, number(1), {"--lowmem"}, {{"Lowmem", true}}, true},
    {"tpm", true, number(1), {"--tpm"}, {{"Tpm", true}}, true},
    // korvane-seg only: the module returns arrays and writes no file.
    {"tpm_uint8", false, number(1), {"--tpm-uint8"}, {{"TpmUint8", true}}, true, true},
    {"upsample", true, number(1), {"--upsample"}, {{"Upsample", true}}, true},
    {"tpm_t", true, number(2.5), {"--tpm-t", "2.5"}, {{"TpmTemperature", 2.5}}, true},
    {"max_memory", true, number(3072), {"--max-memory", "3G"}, {{"MaxMemoryMiB", 3072}}, true},
    // korvane-seg only: the host corrects the image when its third output
    // is named. Another output, so images done without it are redone.
    {"bias_corrected", false, number(1), {"--bias-corrected"}, {{"BiasCorrected", true}}, true},
};

const OptionRow* row_named(const std::string& name) {
    for (const OptionRow& row : option_table())
        if (name == row.name) return &row;
    return nullptr;
}

TEST(OptionTable, EveryOptionAlikeFromHostAndFlagIntoSidecarAndDigest) {
    std::set<std::string> covered;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        covered.insert(c.name);
        const OptionRow* row = row_named(c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->host != HostKind::kNone, c.host_key);
        EXPECT_EQ(row->flag != nullptr, !c.flag.empty());
        EXPECT_EQ(row->effect != Effect::kNone, c.changes_results);

        Opts base;
        if (c.with_tpm) apply_option(base, "tpm", number(1));
        Opts host = base;
        if (c.host_key) {
            apply_option(host, c.name, c.value);
        } else {
            apply_option(host, c.name, c.value);  // not a key: ignored
            EXPECT_TRUE(fields(host) == fields(base));
            row->set(host, c.value);
        }
        EXPECT_FALSE(fields(host) == fields(base));

        if (!c.flag.empty()) {
            std::vector<std::string> args = c.flag;
            if (c.with_tpm) args.push_back("--tpm");
            args.push_back("in.nii.gz");
            EXPECT_TRUE(fields(parse_args(args).opts) == fields(host));
        }

        const Json seen = sidecar_options(host);
        Json expected = sidecar_options(base);
        for (const auto& [member, value] : c.recorded) {
            EXPECT_NE(expected.at(member), value) << member << " shows the default";
            expected[member] = value;
        }
        EXPECT_EQ(seen, expected);

        EXPECT_EQ(digest(host) != digest(base), c.changes_results);
    }
    for (const OptionRow& row : option_table()) {
        if (row.set == nullptr) continue;  // follows from another option
        EXPECT_EQ(covered.count(row.name), 1u) << row.name << " has no case";
    }
}

// The host reads the keys in this order (a later one may override an
// earlier one), and "did you mean" prefers the earlier of equally near keys.
TEST(OptionTable, HostKeysInTheirReadingOrder) {
    std::vector<std::string> keys;
    for (const OptionRow& row : option_table())
        if (row.host != HostKind::kNone) keys.push_back(row.name);
    EXPECT_EQ(keys, (std::vector<std::string>{"compute", "thread", "spacing", "classes", "trt_cache", "verbose",
                                              "patch", "cudnn_max_workspace", "arena_extend", "cudnn_algo",
                                              "gpu_mem_limit", "gpu", "gpu_platform", "mnn_fp16", "mnn_buffer",
                                              "arena", "lowmem", "tpm", "upsample", "tpm_t", "max_memory"}));
    Opts o;
    apply_option(o, "gpu", text("1:2"));
    apply_option(o, "gpu_platform", number(5));
    EXPECT_EQ(o.tuning.gpu_platform, 5);
    EXPECT_STREQ(nearest_option_key("tpm_x"), "tpm_t");
    EXPECT_STREQ(nearest_option_key("gpux"), "gpu");
    EXPECT_STREQ(nearest_option_key("xxxxx"), "patch");  // five changes from several keys: the first read
    EXPECT_EQ(host_option("tpm_uint8"), nullptr);      // korvane-seg only
    EXPECT_EQ(host_option("out_classes"), nullptr);
}

// Sidecars written before keep their members, their order and their
// formatting; the options they lacked follow ArenaExtend.
TEST(OptionTable, SidecarOptionsAsBefore) {
    EXPECT_EQ(options_json(Opts{}, "  "),
              "{\n"
              "    \"Compute\": \"auto\",\n"
              "    \"Threads\": 0,\n"
              "    \"Spacing\": 0.75,\n"
              "    \"Classes\": 18,\n"
              "    \"OutputClasses\": 18,\n"
              "    \"Patch\": [256, 256, 192],\n"
              "    \"Tpm\": false,\n"
              "    \"TpmTemperature\": 1,\n"
              "    \"TpmUint8\": false,\n"
              "    \"Upsample\": false,\n"
              "    \"Lowmem\": false,\n"
              "    \"MaxMemoryMiB\": null,\n"
              "    \"Arena\": true,\n"
              "    \"Gpu\": 0,\n"
              "    \"GpuPlatform\": 0,\n"
              "    \"GpuMemLimit\": 0,\n"
              "    \"CudnnMaxWorkspace\": 1,\n"
              "    \"CudnnAlgo\": \"\",\n"
              "    \"ArenaExtend\": 0,\n"
              "    \"TrtCache\": \"\",\n"
              "    \"MnnFp16\": false,\n"
              "    \"MnnBuffer\": true,\n"
              "    \"Verbose\": true,\n"
              "    \"BiasCorrected\": false\n"
              "  }");
    // Texts are JSON strings, whatever bytes they hold.
    Opts odd;
    apply_option(odd, "trt_cache", text("a\"b\\c\x01\xff"));
    EXPECT_EQ(sidecar_options(odd).at("TrtCache"), "a\"b\\c\x01\xef\xbf\xbd");
}

// Images finished before must not be redone: the digest text of today's
// options is unchanged, the options that joined it later (a budget, byte
// maps) add a line only when given. Six-class images add the line of their
// file codes (background 0), so those written with background 5 are redone.
TEST(OptionTable, DigestOfFinishedImagesUnchanged) {
    const std::string head = "korvane " KORVANE_VERSION "\ninput cd34\nvolume default\nmodel ab12\n";
    EXPECT_EQ(digest(Opts{}), sha256_hex(head +
                                         "compute auto\nspacing 0.75\nclasses 18\ntpm false\ntpm_t 1\n"
                                         "patch [256, 256, 192]\nlowmem false\nupsample false\n"));
    Opts o;
    for (const auto& [key, value] : std::vector<std::pair<const char*, OptionValue>>{
             {"compute", text("cpu")}, {"spacing", number(1.0 / 3)}, {"classes", text("spm")}, {"tpm", number(1)},
             {"tpm_t", number(0.1)}, {"patch", OptionValue::of_numbers({64, 64, 48})}, {"lowmem", number(1)},
             {"upsample", number(1)}, {"max_memory", number(4096)}, {"thread", number(3)}, {"gpu", text("1:2")}})
        apply_option(o, key, value);
    o.tpm_uint8 = true;
    EXPECT_EQ(digest(o), sha256_hex(head +
                                    "compute cpu\nspacing 0.333333343\nclasses \"spm\"\ntpm true\n"
                                    "tpm_t 0.100000001\npatch [64, 64, 48]\nlowmem true\nupsample true\n"
                                    "max_memory 4096\ntpm_uint8 true\ncodes background 0\n"));
}

// Every flag of the table is in --help, and a flag is either a switch or
// takes a value, as its help line shows.
TEST(OptionTable, HelpListsEveryFlag) {
    const std::string help = usage_text();
    for (const OptionRow& row : option_table()) {
        if (row.flag == nullptr) continue;
        SCOPED_TRACE(row.flag);
        std::string usage = std::string("\n  ") + row.flag;
        if (row.value_name != nullptr) usage += std::string(" ") + row.value_name;
        EXPECT_NE(help.find(usage + " "), std::string::npos);
        const bool is_switch = row.cli == CliKind::kSwitch || row.cli == CliKind::kSwitchOff;
        EXPECT_EQ(row.value_name == nullptr, is_switch);
    }
}

}  // namespace
}  // namespace korv
