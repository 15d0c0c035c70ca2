#include "study/provenance.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "study/utf8_text.h"
#include "core/sha256.h"
#include "core/engine.h"

namespace korv {
namespace {

std::string fmt(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

std::string patch_json(const Opts& o) {
    return "[" + std::to_string(o.patch[0]) + ", " + std::to_string(o.patch[1]) + ", " + std::to_string(o.patch[2]) +
           "]";
}

std::string classes_json(const Opts& o) {
    return o.class_map == 1 ? json_string("spm") : std::to_string(o.classes);
}

const char* boolean(bool b) { return b ? "true" : "false"; }

std::string output_record_json(const FileDigest& output) {
    return "{\"Path\": " + json_string(output.path) + ", \"SHA256\": " + json_string(output.sha256) + "}";
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            // A file name may hold any bytes; JSON holds only Unicode. The
            // replacement character keeps the document valid, and the
            // input's SHA-256 still says which file it was.
            out += "\\ufffd";
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out + "\"";
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string settings_digest(const Opts& o, const std::vector<FileDigest>& models, const FileDigest& input,
                            std::optional<int64_t> volume) {
    // One line per setting; paths are left out so that a moved dataset or
    // model cache does not make finished work look stale.
    std::string text = "korvane " KORVANE_VERSION "\n";
    text += "input " + input.sha256 + "\n";
    text += "volume " + (volume ? std::to_string(*volume) : std::string("default")) + "\n";
    for (const FileDigest& m : models) text += "model " + m.sha256 + "\n";
    text += "compute " + o.compute + "\nspacing " + fmt(o.spacing) + "\nclasses " + classes_json(o) +
            "\ntpm " + boolean(o.tpm) + "\ntpm_t " + fmt(o.tpm_t) + "\npatch " + patch_json(o) + "\nlowmem " +
            boolean(o.lowmem) + "\nupsample " + boolean(o.upsample) + "\n";
    // A budget can choose a smaller tile, and so other labels; without one
    // the text (and every digest recorded before budgets existed) is unchanged.
    if (o.max_memory_given) text += "max_memory " + std::to_string(o.max_memory_mib) + "\n";
    // Likewise the byte-stored maps: other files, so other settings.
    if (o.tpm_uint8) text += "tpm_uint8 true\n";
    return sha256_hex(text);
}

std::string options_json(const Opts& o, const std::string& in) {
    const std::string i2 = in + "  ";
    std::string s = "{\n";
    s += i2 + "\"Compute\": " + json_string(o.compute) + ",\n";
    s += i2 + "\"Threads\": " + std::to_string(o.thread) + ",\n";
    s += i2 + "\"Spacing\": " + fmt(o.spacing) + ",\n";
    s += i2 + "\"Classes\": " + classes_json(o) + ",\n";
    s += i2 + "\"OutputClasses\": " + std::to_string(o.out_classes) + ",\n";
    s += i2 + "\"Patch\": " + patch_json(o) + ",\n";
    s += i2 + "\"Tpm\": " + boolean(o.tpm) + ",\n";
    s += i2 + "\"TpmTemperature\": " + fmt(o.tpm_t) + ",\n";
    s += i2 + "\"TpmUint8\": " + boolean(o.tpm_uint8) + ",\n";
    s += i2 + "\"Upsample\": " + boolean(o.upsample) + ",\n";
    s += i2 + "\"Lowmem\": " + boolean(o.lowmem) + ",\n";
    s += i2 + "\"MaxMemoryMiB\": " + (o.max_memory_given ? std::to_string(o.max_memory_mib) : std::string("null")) +
         ",\n";
    s += i2 + "\"Arena\": " + boolean(o.tuning.arena) + ",\n";
    s += i2 + "\"Gpu\": " + std::to_string(o.tuning.device_id) + ",\n";
    s += i2 + "\"GpuPlatform\": " + std::to_string(o.tuning.gpu_platform) + ",\n";
    s += i2 + "\"GpuMemLimit\": " + std::to_string(o.tuning.gpu_mem_limit) + ",\n";
    s += i2 + "\"CudnnMaxWorkspace\": " + std::to_string(o.tuning.cudnn_max_workspace) + ",\n";
    s += i2 + "\"CudnnAlgo\": " + json_string(o.tuning.cudnn_algo) + ",\n";
    s += i2 + "\"ArenaExtend\": " + std::to_string(o.tuning.arena_extend) + ",\n";
    s += i2 + "\"Verbose\": " + boolean(o.verbose) + "\n";
    return s + in + "}";
}

std::string sidecar_json(const Opts& o, const Provenance& p) {
    std::string s = "{\n";
    s += "  \"Description\": \"Tissue labels by korvane\",\n";
    s += "  \"Manual\": false,\n";
    s += "  \"GeneratedBy\": {\"Name\": \"korvane\", \"Version\": \"" KORVANE_VERSION "\", \"Backend\": " +
         json_string(backend_name()) + "},\n";
    s += "  \"Sources\": [" + json_string(p.source) + "],\n";
    s += "  \"Input\": {\"Path\": " + json_string(p.input.path) + ", \"SHA256\": " + json_string(p.input.sha256) +
         ", \"Volume\": " + (p.volume ? std::to_string(*p.volume) : std::string("null")) + "},\n";
    s += "  \"Models\": [";
    for (size_t i = 0; i < p.models.size(); ++i)
        s += std::string(i ? ",\n" : "\n") + "    {\"Path\": " + json_string(p.models[i].path) +
             ", \"SHA256\": " + json_string(p.models[i].sha256) + "}";
    s += "\n  ],\n";
    s += "  \"Outputs\": [";
    for (size_t i = 0; i < p.outputs.size(); ++i)
        s += std::string(i ? ",\n" : "\n") + "    " + output_record_json(p.outputs[i]);
    s += "\n  ],\n";
    s += "  \"Options\": " + options_json(o, "  ") + ",\n";
    // null when no network ran (a blank image is background throughout).
    s += "  \"Tile\": " +
         (p.tile[0] > 0 ? "[" + std::to_string(p.tile[0]) + ", " + std::to_string(p.tile[1]) + ", " +
                              std::to_string(p.tile[2]) + "]"
                        : std::string("null")) +
         ",\n";
    s += "  \"Started\": " + json_string(p.started_utc) + ",\n";
    s += "  \"DurationSeconds\": " + fmt(p.duration_s) + ",\n";
    s += "  \"SettingsSHA256\": " + json_string(p.settings_sha256) + "\n";
    return s + "}\n";
}

std::string dataset_description_json(const std::string& source_url) {
    std::string s = "{\n";
    s += "  \"Name\": \"korvane tissue segmentation\",\n";
    s += "  \"BIDSVersion\": \"1.8.0\",\n";
    s += "  \"DatasetType\": \"derivative\",\n";
    s += "  \"GeneratedBy\": [\n    {\"Name\": \"korvane\", \"Version\": \"" KORVANE_VERSION
         "\", \"Description\": \"korvane-seg --bids\"}\n  ],\n";
    s += "  \"SourceDatasets\": [{\"URL\": " + json_string(source_url) + "}],\n";
    s += "  \"DatasetLinks\": {\"raw\": " + json_string(source_url) + "}\n";
    return s + "}\n";
}

}  // namespace korv
