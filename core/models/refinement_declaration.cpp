#include "core/models/refinement_declaration.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>

#include "core/base/input_error.h"
#include "core/base/korv_log.h"
#include "core/models/model_set.h"

namespace korv {
namespace {

template <class T>
bool parse_number(const std::string& text, T& value) {
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end;
}

std::string file_name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string class_list(const std::vector<int>& classes) {
    std::string s;
    for (int c : classes) s += (s.empty() ? "" : ",") + std::to_string(c);
    return s;
}

// What the numbers can mean. weight: at 4 the image's intensity alone
// decides a border voxel and the networks' context counts for nothing
// (10000 turned 59,000 brain voxels into soft tissue), below 0.05 the
// refinement changes nothing visible. sigma_mm: a local mean needs a few
// voxels at the finest spacing, and beyond 100 mm it is the whole brain's.
// bias_mm: a scanner's bias field is smooth over several centimetres;
// below 10 mm the field would follow the anatomy, beyond 200 mm it is one
// factor for the whole head.
struct Range {
    double lo, hi;
};
constexpr Range kWeightRange{0.05, 4.0};
constexpr Range kSigmaRange{2.0, 100.0};
constexpr Range kBiasRange{10.0, 200.0};
// Counts a model may ask for. iterations: each EM step is one pass over
// every live voxel against a fixed prior, which settles within a few (the
// shipped networks take 2); ten bound the time. passes: each runs every
// network over the image once more; four bound a call at four times the
// networks' time.
constexpr int kMaxIterations = 10;
constexpr int kMaxPasses = 4;
// purity: beyond 16 a voxel the class holds at 0.95 counts less than half,
// and the means rest on ever fewer voxels.
constexpr int kMaxPurity = 16;

bool within(double v, Range range, const char* key, std::string* problem) {
    if (v >= range.lo && v <= range.hi) return true;
    if (problem) {
        char text[160];
        std::snprintf(text, sizeof text, "%s=%g is outside %g to %g", key, v, range.lo, range.hi);
        *problem = text;
    }
    return false;
}

}  // namespace

std::optional<IntensityRefinement> parse_intensity_refinement(const std::string& text, std::string* problem) {
    std::istringstream in(text);
    std::map<std::string, std::string> fields;
    for (std::string token; in >> token;) {
        const size_t eq = token.find('=');
        if (eq == std::string::npos || eq == 0) return std::nullopt;
        if (!fields.emplace(token.substr(0, eq), token.substr(eq + 1)).second) return std::nullopt;
    }
    for (const auto& [key, value] : fields)
        if (key != "classes" && key != "sigma_mm" && key != "weight" && key != "iterations" && key != "bias_mm" &&
            key != "passes" && key != "variance" && key != "purity")
            return std::nullopt;
    if (!fields.count("classes") || !fields.count("sigma_mm") || !fields.count("weight") ||
        !fields.count("iterations") || fields.count("bias_mm") != fields.count("passes"))
        return std::nullopt;
    IntensityRefinement r;
    std::string list = fields["classes"];
    for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        int c = -1;
        if (!parse_number(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start), c) ||
            c < 0 || std::find(r.classes.begin(), r.classes.end(), c) != r.classes.end())
            return std::nullopt;
        r.classes.push_back(c);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (r.classes.size() < 2 || r.classes.size() > static_cast<size_t>(kMaxRefinedClasses)) return std::nullopt;
    double sigma = 0.0, weight = 0.0;
    if (!parse_number(fields["sigma_mm"], sigma) || !parse_number(fields["weight"], weight) ||
        !parse_number(fields["iterations"], r.iterations))
        return std::nullopt;
    if (r.iterations < 1 || r.iterations > kMaxIterations) return std::nullopt;
    if (!within(sigma, kSigmaRange, "sigma_mm", problem) || !within(weight, kWeightRange, "weight", problem))
        return std::nullopt;
    r.sigma_mm = static_cast<float>(sigma);
    r.weight = static_cast<float>(weight);
    if (fields.count("bias_mm")) {
        double bias = 0.0;
        if (!parse_number(fields["bias_mm"], bias) || !parse_number(fields["passes"], r.passes)) return std::nullopt;
        if (r.passes < 1 || r.passes > kMaxPasses || !within(bias, kBiasRange, "bias_mm", problem)) return std::nullopt;
        r.bias_mm = static_cast<float>(bias);
    }
    if (fields.count("variance")) {
        if (fields["variance"] != "pooled" && fields["variance"] != "per_class") return std::nullopt;
        r.pooled_variance = fields["variance"] == "pooled";
    }
    if (fields.count("purity")) {
        if (!parse_number(fields["purity"], r.purity)) return std::nullopt;
        if (r.purity < 1 || r.purity > kMaxPurity) {
            if (problem) *problem = "purity=" + fields["purity"] + " is outside 1 to " + std::to_string(kMaxPurity);
            return std::nullopt;
        }
    }
    return r;
}

std::optional<IntensityRefinement> ensemble_intensity_refinement(const ModelSet& models, int64_t nc, bool quiet) {
    std::vector<std::optional<std::string>> texts;
    for (size_t m = 0; m < models.size(); ++m) texts.push_back(models[m].declared_refinement());
    if (std::none_of(texts.begin(), texts.end(), [](const auto& t) { return t.has_value(); })) return std::nullopt;
    std::string listing;
    for (size_t m = 0; m < models.size(); ++m)
        listing += (listing.empty() ? "" : ", ") + file_name(models[m].path()) + " " +
                   (texts[m] ? "'" + *texts[m] + "'" : std::string("none"));
    if (!std::all_of(texts.begin(), texts.end(), [&](const auto& t) { return t == texts.front(); })) {
        if (!quiet)
            log_warn("the models declare different intensity refinements (%s): the scores are not refined",
                     listing.c_str());
        return std::nullopt;
    }
    std::string problem;
    std::optional<IntensityRefinement> r = parse_intensity_refinement(*texts.front(), &problem);
    const bool in_range =
        r && std::all_of(r->classes.begin(), r->classes.end(), [&](int c) { return c < nc; });
    if (!in_range) {
        if (!quiet && !problem.empty())
            log_warn("the models declare intensity_refinement '%s', whose %s: the scores are not refined",
                     texts.front()->c_str(), problem.c_str());
        else if (!quiet)
            log_warn("the models declare intensity_refinement '%s', which is not a refinement of classes below %ld: "
                     "the scores are not refined",
                     texts.front()->c_str(), static_cast<long>(nc));
        return std::nullopt;
    }
    if (quiet) return r;
    char bias[96] = "";
    if (r->passes > 1)
        std::snprintf(bias, sizeof bias, "; the networks run %d times, on the image corrected for a bias field (%g mm)",
                      r->passes, static_cast<double>(r->bias_mm));
    char purity[48] = "";
    if (r->purity > 1) std::snprintf(purity, sizeof purity, ", purity %d", r->purity);
    log_tag("refine", "classes %s by the image's own intensities (local means within %g mm, weight %g, "
            "%d iterations%s%s)%s, declared by the model%s",
            class_list(r->classes).c_str(), static_cast<double>(r->sigma_mm), static_cast<double>(r->weight),
            r->iterations, r->pooled_variance ? ", one variance" : "", purity, bias, models.size() == 1 ? "" : "s");
    return r;
}

bool declares_bias_field(const std::optional<IntensityRefinement>& refinement) {
    return refinement && refinement->passes > 1 && refinement->bias_mm > 0.0f;
}

IntensityRefinement require_bias_field(const ModelSet& models, int64_t nc) {
    const std::optional<IntensityRefinement> refinement = ensemble_intensity_refinement(models, nc, /*quiet=*/true);
    if (!declares_bias_field(refinement)) throw InputError("models", kNoBiasFieldMessage);
    return *refinement;
}

}  // namespace korv
