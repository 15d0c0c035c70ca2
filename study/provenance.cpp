/*
 * Builds the JSON texts that record how results were made, and the digest by which a finished
 * result is recognised. The documents are assembled by hand as strings: text values pass through
 * json_string, which does the escaping, while numbers, booleans and null are written bare. The
 * caller fills a Provenance first, including the value from settings_digest, because sidecar_json
 * copies that digest and does not compute it. Nothing here touches files; each function returns
 * its text.
 */
#include "study/provenance.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "core/base/utf8_text.h"
#include "core/files/sha256.h"
#include "core/inference/engine.h"
#include "core/options/option_table.h"

namespace korv {
namespace {

// At most nine significant digits, without trailing zeros: 12.50 gives "12.5" and 2.0/3 gives
// "0.666666667".
std::string fmt(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

std::string output_record_json(const FileDigest& output) {
    return "{\"Path\": " + json_string(output.path) + ", \"SHA256\": " + json_string(output.sha256) + "}";
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Zero marks a byte that starts no valid sequence. Every branch below must advance `i` by
        // at least one, or the loop would not end.
        const size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            // A file name may hold any bytes; JSON holds only Unicode. The
            // replacement character keeps the document valid, and the
            // input's SHA-256 still says which file it was.
            out += "\\ufffd";
            // Skips one byte only, so that a valid character right after a bad byte is still read;
            // two bad bytes in a row give two replacements.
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
            // Whole sequences are copied unescaped, so "é" stays two bytes of UTF-8.
            out.append(text, i, n);
            i += n;
        }
    }
    return out + "\"";
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the local `tm`, where gmtime would return storage shared between threads.
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The hash covers this text byte for byte, so rewording or reordering a line changes the digest of
// every image and makes finished work look stale. That is why the late additions at the end are
// written only for the settings they concern: all other digests stay as they were.
std::string settings_digest(const Opts& o, const std::vector<FileDigest>& models, const FileDigest& input,
                            std::optional<int64_t> volume) {
    // One line per setting; paths are left out so that a moved dataset or
    // model cache does not make finished work look stale.
    std::string text = "korvane " KORVANE_VERSION "\n";
    text += "input " + input.sha256 + "\n";
    // No volume chosen and volume 0 chosen are different texts, "default" and "0", and so give
    // different digests.
    text += "volume " + (volume ? std::to_string(*volume) : std::string("default")) + "\n";
    // Models enter in the order given; the same files in another order give another digest.
    for (const FileDigest& m : models) text += "model " + m.sha256 + "\n";
    text += settings_digest_lines(o);
    // Six-class files once numbered grey matter 0 and background 5; images
    // written so are redone once, and their rows are not mixed with today's.
    if (o.class_map == 1) text += "codes background 0\n";
    // The 18-class maps were once named C4, C5, ...: such images are redone
    // under the tissue names.
    if (o.tpm && o.class_map != 1) text += "maps named by tissue\n";
    return sha256_hex(text);
}

// Hands json_string on as the escaper, so that option values are quoted by the same rules as the
// paths.
std::string options_json(const Opts& o, const std::string& in) { return options_json_object(o, in, json_string); }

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
    // The separator goes before each entry, so there is no comma after the last one, which JSON
    // forbids. With no models the list holds only white space and is still valid.
    for (size_t i = 0; i < p.models.size(); ++i)
        s += std::string(i ? ",\n" : "\n") + "    {\"Path\": " + json_string(p.models[i].path) +
             ", \"SHA256\": " + json_string(p.models[i].sha256) + "}";
    s += "\n  ],\n";
    s += "  \"Outputs\": [";
    for (size_t i = 0; i < p.outputs.size(); ++i)
        s += std::string(i ? ",\n" : "\n") + "    " + output_record_json(p.outputs[i]);
    s += "\n  ],\n";
    // The two spaces are the indentation at which this object sits in the sidecar.
    s += "  \"Options\": " + options_json(o, "  ") + ",\n";
    // null when no network ran (a blank image is background throughout).
    s += "  \"Tile\": " +
         (p.tile[0] > 0 ? "[" + std::to_string(p.tile[0]) + ", " + std::to_string(p.tile[1]) + ", " +
                              std::to_string(p.tile[2]) + "]"
                        : std::string("null")) +
         ",\n";
    s += "  \"Started\": " + json_string(p.started_utc) + ",\n";
    s += "  \"DurationSeconds\": " + fmt(p.duration_s) + ",\n";
    // Last member, hence no comma; a member added after it needs one here.
    s += "  \"SettingsSHA256\": " + json_string(p.settings_sha256) + "\n";
    return s + "}\n";
}

// Reads only the source, input, volume and models of `p`. It holds no settings digest, so it
// cannot tell by itself whether the image is up to date.
std::string preproc_sidecar_json(const Provenance& p, bool skull_stripped, double bias_mm) {
    std::string s = "{\n";
    s += "  \"Description\": \"The T1-weighted image divided by the smooth multiplicative bias field that korvane's "
         "intensity refinement estimates, in the input's grid, scaled to keep the input's mean intensity over the "
         "brain; float32, zero where the input is zero\",\n";
    s += "  \"GeneratedBy\": {\"Name\": \"korvane\", \"Version\": \"" KORVANE_VERSION "\"},\n";
    s += "  \"Sources\": [" + json_string(p.source) + "],\n";
    // The std::string is needed: two character pointers cannot be joined with "+".
    s += "  \"SkullStripped\": " + std::string(skull_stripped ? "true" : "false") + ",\n";
    s += "  \"BiasFieldScaleMM\": " + fmt(bias_mm) + ",\n";
    s += "  \"Input\": {\"Path\": " + json_string(p.input.path) + ", \"SHA256\": " + json_string(p.input.sha256) +
         ", \"Volume\": " + (p.volume ? std::to_string(*p.volume) : std::string("null")) + "},\n";
    s += "  \"Models\": [";
    for (size_t i = 0; i < p.models.size(); ++i)
        s += std::string(i ? ", " : "") + "{\"Path\": " + json_string(p.models[i].path) +
             ", \"SHA256\": " + json_string(p.models[i].sha256) + "}";
    s += "]\n";
    return s + "}\n";
}

std::string dataset_description_json(const std::string& source_url) {
    std::string s = "{\n";
    s += "  \"Name\": \"korvane tissue segmentation\",\n";
    s += "  \"BIDSVersion\": \"1.8.0\",\n";
    s += "  \"DatasetType\": \"derivative\",\n";
    s += "  \"GeneratedBy\": [\n    {\"Name\": \"korvane\", \"Version\": \"" KORVANE_VERSION
         "\", \"Description\": \"korvane-seg --bids\"}\n  ],\n";
    // The same URL is written twice: here as the source dataset, and below as the link that gives
    // "raw" in the "bids:raw:..." URIs its meaning.
    s += "  \"SourceDatasets\": [{\"URL\": " + json_string(source_url) + "}],\n";
    s += "  \"DatasetLinks\": {\"raw\": " + json_string(source_url) + "}\n";
    return s + "}\n";
}

}  // namespace korv
