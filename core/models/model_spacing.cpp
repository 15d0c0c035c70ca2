/*
 * Decides whether the spacing in the models' metadata replaces opts.spacing. One pass parses each
 * declaration and builds the listing for a warning, stopping at the first text that is no spacing.
 * The collected values are then compared, and opts is written only at the end, so each earlier
 * return leaves it unchanged.
 */
#include "core/models/model_spacing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/base/korv_log.h"

namespace korv {
namespace {

// The spacing `text` states, or 0 when it states none: "0.75" -> 0.75,
// "1e0" -> 1; " 1", "1 mm", "+1", "-1", "0", "nan", "inf" and "1e39"
// (beyond float) -> 0.
float spacing_in(const std::string& text) {
    double value = 0.0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // from_chars accepts a numeric prefix: "1 mm" reads as 1 and stops at the space, so only the
    // comparison with end refuses it. Empty text comes back as an error.
    if (error != std::errc() || stop != end) return 0.0f;
    const float spacing_mm = static_cast<float>(value);
    // Tested after narrowing, because a double that is finite and positive can still become
    // infinite or 0 as a float.
    return std::isfinite(spacing_mm) && spacing_mm > 0.0f ? spacing_mm : 0.0f;
}

std::string millimetres(float spacing_mm) {
    char text[64];
    std::snprintf(text, sizeof text, "%g mm", static_cast<double>(spacing_mm));
    return text;
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

void adopt_model_spacing(Opts& opts, const ModelSet& models) {
    if (opts.spacing_given || models.empty()) return;
    std::vector<std::optional<float>> declared_mm;  // per model; none when it declares nothing
    std::string listing;                            // "a.onnx 1 mm, b.onnx none"
    for (size_t m = 0; m < models.size(); ++m) {
        const std::string& path = models[m].path();
        const std::optional<std::string>& text = models[m].declared_spacing();
        std::optional<float> spacing_mm;
        if (text) {
            spacing_mm = spacing_in(*text);
            // 0 is spacing_in's mark for an unusable text, returned as a literal, so the exact
            // comparison holds.
            if (*spacing_mm == 0.0f) {
                log_warn("%s declares spacing_mm '%s', which is not a number of millimetres > 0: running at %s",
                         file_name(path).c_str(), text->c_str(), millimetres(opts.spacing).c_str());
                return;
            }
        }
        declared_mm.push_back(spacing_mm);
        listing += (listing.empty() ? "" : ", ") + file_name(path) + " " +
                   (spacing_mm ? millimetres(*spacing_mm) : "none");
    }
    const std::optional<float> first_mm = declared_mm.front();
    const auto declares = [](const std::optional<float>& mm) { return mm.has_value(); };
    // Empty optionals equal each other but no number, so "1" beside none counts as a difference.
    const auto same_as_first = [&](const std::optional<float>& mm) { return mm == first_mm; };
    // Has to come before the comparison: with nothing declared all entries are equal, and
    // *first_mm would then read an empty optional.
    if (std::none_of(declared_mm.begin(), declared_mm.end(), declares)) return;
    if (!std::all_of(declared_mm.begin(), declared_mm.end(), same_as_first)) {
        log_warn("the models declare different spacings (%s): running at %s", listing.c_str(),
                 millimetres(opts.spacing).c_str());
        return;
    }
    // first_mm holds a value here, since at least one model declares a spacing and all equal the
    // first.
    opts.spacing = *first_mm;
    log_tag("spacing", "%s, declared by the model%s", millimetres(opts.spacing).c_str(),
            models.size() == 1 ? "" : "s");
}

}  // namespace korv
