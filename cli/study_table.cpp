/*
 * Turns measured label volumes into rows of a tab-separated table and reads such tables back. A
 * row either passes through assess, which needs its per-class millilitres filled in first, or
 * comes from failed_row with an error in place of volumes. study_tsv writes the header and the
 * rows, and parse_study_tsv recovers them by position, so both rely on the same fixed columns
 * around a variable number of class columns. Parsing also accepts the older layout that lacks
 * status and error.
 */
#include "cli/study_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "core/input_checks.h"


namespace korv {
namespace {

// Tabs and line breaks become spaces because the format has no quoting: one left in a path or
// error text would shift the columns or break the row in two when read back.
std::string field(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// Keeps empty parts, so n separators give n + 1 parts: "a,," gives "a", "" and "". Empty text is
// the exception and gives no parts, so an empty flags cell reads back as an empty list.
std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + sep.size();
    }
}

// Fixed columns before and after the per-class millilitres.
const size_t kLead = 4;   // participant_id, session_id, image, qc_picture
// The parser locates the closing columns by counting back from the end of the row, so this must
// match what study_header appends after the class columns.
const size_t kTrail = 6;  // intracranial_ml, brain_ml, flags, flag_notes, status, error
const char kStatusColumns[] = "\tstatus\terror";
// Tables written before the status column end with the flag notes.
const char kLegacyEnd[] = "\tflags\tflag_notes";

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Derives sums, flags and notes afresh from row.ml, so a second call replaces the earlier result
// instead of adding to it. Each flag is pushed together with its note, which keeps equal indices
// in the two lists paired.
void assess(StudyRow& row, const std::vector<ClassInfo>& legend, const LabelMeasures& measures) {
    double gm = 0.0, wm = 0.0;
    row.intracranial_ml = row.brain_ml = 0.0;
    for (size_t k = 0; k < legend.size() && k < row.ml.size(); ++k) {
        const Tissue t = legend[k].tissue;
        if (is_intracranial(t)) row.intracranial_ml += row.ml[k];
        if (is_brain(t)) row.brain_ml += row.ml[k];
        if (t == Tissue::gm) gm += row.ml[k];
        if (t == Tissue::wm) wm += row.ml[k];
    }
    row.flags.clear();
    row.notes.clear();
    char note[200];
    // The negated range test also flags a NaN volume, for which both comparisons are false.
    // Volumes equal to a limit pass.
    if (!(row.brain_ml >= kBrainMinMl && row.brain_ml <= kBrainMaxMl)) {
        std::snprintf(note, sizeof note, "brain volume %.0f ml is outside %.0f-%.0f ml", row.brain_ml, kBrainMinMl,
                      kBrainMaxMl);
        row.flags.push_back("brain_volume");
        row.notes.push_back(note);
    }
    const struct {
        const char* code;
        const char* name;
        double ml;
    } shares[] = {{"low_gm", "grey matter", gm}, {"low_wm", "white matter", wm}};
    for (const auto& s : shares) {
        // Without any brain volume both tissues are flagged, and the note reports 0.0 % rather
        // than dividing by zero.
        if (row.brain_ml > 0.0 && s.ml >= kTissueMinShare * row.brain_ml) continue;
        std::snprintf(note, sizeof note, "%s is %.1f %% of the brain (below %.0f %%)", s.name,
                      row.brain_ml > 0.0 ? 100.0 * s.ml / row.brain_ml : 0.0, 100.0 * kTissueMinShare);
        row.flags.push_back(s.code);
        row.notes.push_back(note);
    }
    // Either limit alone raises the flag. With no brain volume the share is set to 0, which leaves
    // the decision to the absolute limit.
    const double border_share = row.brain_ml > 0.0 ? measures.border_ml / row.brain_ml : 0.0;
    if (measures.border_ml > kBorderMinMl || border_share > kBorderMinBrainShare) {
        std::snprintf(note, sizeof note,
                      "brain or CSF labels on the image border: %.1f ml, %.2f %% of the brain (above %.0f ml or "
                      "%.1f %%)",
                      measures.border_ml, 100.0 * border_share, kBorderMinMl, 100.0 * kBorderMinBrainShare);
        row.flags.push_back("border");
        row.notes.push_back(note);
    }
    // Bone and soft tissue are expected in a whole-head image, so their volume counts against the
    // result only when the input was skull-stripped.
    if (measures.skull_stripped && measures.nonbrain_inside_ml > kNonbrainInsideMaxMl) {
        std::snprintf(note, sizeof note,
                      "bone or soft tissue labelled inside the skull-stripped input: %.1f ml of its %.0f ml "
                      "(above %.0f ml)",
                      measures.nonbrain_inside_ml, measures.nonzero_ml, kNonbrainInsideMaxMl);
        row.flags.push_back("nonbrain_in_brain");
        row.notes.push_back(note);
    }
    std::vector<InputConcern> input = geometry_concerns(measures.nonzero_box_mm, measures.spacing_mm);
    for (InputConcern& c : contrast_concerns(measures.wm_mean, measures.gm_mean, measures.csf_mean))
        input.push_back(std::move(c));
    for (const InputConcern& c : input) {
        row.flags.push_back(c.code);
        row.notes.push_back(c.note);
    }
}

StudyRow failed_row(const std::string& participant, const std::string& session, const std::string& image,
                    const std::string& error) {
    StudyRow r;
    r.participant = participant;
    r.session = session;
    r.image = image;
    r.status = "failed";
    r.error = error;
    return r;
}

std::string study_header(const std::vector<ClassInfo>& legend) {
    std::string h = "participant_id\tsession_id\timage\tqc_picture";
    for (const ClassInfo& c : legend) h += "\t" + c.column + "_ml";
    return h + "\tintracranial_ml\tbrain_ml\tflags\tflag_notes" + kStatusColumns;
}

std::string study_tsv(const std::vector<StudyRow>& rows, const std::vector<ClassInfo>& legend) {
    std::string out = study_header(legend) + "\n";
    for (const StudyRow& r : rows) {
        out += field(r.participant) + "\t" + (r.session.empty() ? "n/a" : field(r.session)) + "\t" + field(r.image) +
               "\t" + field(r.picture);
        if (r.failed()) {
            // No volumes rather than zeros: a mean over the column must not
            // count an image that was never measured.
            for (size_t k = 0; k < legend.size() + 2; ++k) out += "\t";
        } else {
            // Writes one cell per entry of r.ml, so a measured row needs exactly one entry per
            // legend class. Otherwise its width differs from the header's and parse_study_tsv
            // rejects the table.
            for (double v : r.ml) out += "\t" + number(v);
            out += "\t" + number(r.intracranial_ml) + "\t" + number(r.brain_ml);
        }
        out += "\t" + field(joined(r.flags, ",")) + "\t" + field(joined(r.notes, "; "));
        out += "\t" + field(r.status) + "\t" + field(r.error) + "\n";
    }
    return out;
}

StudyTable parse_study_tsv(const std::string& text) {
    StudyTable table;
    std::vector<std::string> lines = split(text, "\n");
    // The newline ending the last row leaves one empty part, which is not a row. An empty line
    // elsewhere stays and fails the field count below.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty() || lines[0].rfind("participant_id\t", 0) != 0)
        throw std::runtime_error("not a korvane volume table");
    table.header = lines[0];
    const bool legacy = ends_with(lines[0], kLegacyEnd);
    // The stored header is brought to the current layout, while the column count below still comes
    // from lines[0], because that is the width the older rows have.
    if (legacy) table.header += kStatusColumns;
    const size_t trail = legacy ? kTrail - 2 : kTrail;
    const size_t columns = split(lines[0], "\t").size();
    if (columns < kLead + trail) throw std::runtime_error("volume table header has too few columns");
    for (size_t i = 1; i < lines.size(); ++i) {
        // split() drops nothing, so empty trailing flag fields still count.
        std::vector<std::string> f = split(lines[i], "\t");
        if (f.size() != columns)
            throw std::runtime_error("volume table row " + std::to_string(i) + " has " + std::to_string(f.size()) +
                                     " fields, the header " + std::to_string(columns));
        StudyRow r;
        r.participant = f[0];
        r.session = f[1] == "n/a" ? "" : f[1];
        r.image = f[2];
        r.picture = f[3];
        // With six classes the current layout has 16 columns and the older one 14: 16 - 6 + 3 and
        // 14 - 4 + 3 both give 13, the index of flag_notes.
        const size_t notes_at = columns - trail + 3;
        if (!legacy) {
            r.status = f[columns - 2];
            r.error = f[columns - 1];
        }
        // strtod reads an empty cell as 0, so parsing a failed row's blank cells would turn
        // missing volumes into zeros.
        if (!r.failed()) {
            for (size_t k = kLead; k < columns - trail; ++k) r.ml.push_back(std::strtod(f[k].c_str(), nullptr));
            r.intracranial_ml = std::strtod(f[columns - trail].c_str(), nullptr);
            r.brain_ml = std::strtod(f[columns - trail + 1].c_str(), nullptr);
        }
        r.flags = split(f[notes_at - 1], ",");
        r.notes = split(f[notes_at], "; ");
        table.rows.push_back(r);
    }
    return table;
}

}  // namespace korv
