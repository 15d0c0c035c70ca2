/*
 * Judges the measurements of each image, writes the study's rows as tab-separated text and reads
 * such text back. An assessment needs the row's class volumes filled in first; it derives the
 * totals and replaces the flags. Writer and reader share the column order and the probability
 * suffix, so a change to one must be matched in the other. The reader finds its columns by the
 * names after the class volumes, which lets it accept any set of classes without a legend.
 */
#include "study/study_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "core/image/input_checks.h"


namespace korv {
namespace {

// Replaces each separator by one space, which keeps a cell on its line and in its column. The
// original characters are not restored on reading.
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

// Empty text gives no parts at all, so an empty flags cell reads back as no flags instead of one
// blank flag. Otherwise each separator adds a part, even at the end: "a,,b" gives three and "a,"
// gives two.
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

// Fixed columns before the per-class millilitres.
const size_t kLead = 4;  // participant_id, session_id, image, qc_picture
const char kProbEnd[] = "_prob_ml";

// The size test comes first because the unsigned subtraction would wrap around for a text shorter
// than the ending.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

size_t column_of(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::string::npos;
}

}  // namespace

// Flags and notes are pushed in pairs, so the same index in both lists belongs to the same
// finding. Clearing them first makes a second call on the row give the same result as the first.
void assess(StudyRow& row, const std::vector<ClassInfo>& legend, const LabelMeasures& measures) {
    const TissueSums sums = tissue_sums(legend, row.ml);
    row.intracranial_ml = sums.intracranial_ml;
    row.brain_ml = sums.brain_ml;
    const double gm = sums.gm_ml, wm = sums.wm_ml;
    row.flags.clear();
    row.notes.clear();
    char note[200];
    // Written as a negated range so that a NaN volume, for which both comparisons are false, is
    // flagged too.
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
        // A brain of 1200 ml needs at least 120 ml of each tissue; 100 ml of grey matter gives
        // "8.3 %" and the flag. With no brain volume there is nothing to divide by, so both
        // tissues are flagged at 0.0 %.
        if (row.brain_ml > 0.0 && s.ml >= kTissueMinShare * row.brain_ml) continue;
        std::snprintf(note, sizeof note, "%s is %.1f %% of the brain (below %.0f %%)", s.name,
                      row.brain_ml > 0.0 ? 100.0 * s.ml / row.brain_ml : 0.0, 100.0 * kTissueMinShare);
        row.flags.push_back(s.code);
        row.notes.push_back(note);
    }
    const double border_share = row.brain_ml > 0.0 ? measures.border_ml / row.brain_ml : 0.0;
    // Either bound is enough. The share matters only for brains under 200 ml, where 0.5 % is less
    // than 1 ml: 0.8 ml on the border of a 100 ml brain is flagged by its share alone. With no
    // brain volume, only the absolute bound can apply.
    if (measures.border_ml > kBorderMinMl || border_share > kBorderMinBrainShare) {
        std::snprintf(note, sizeof note,
                      "brain or CSF labels on the image border: %.1f ml, %.2f %% of the brain (above %.0f ml or "
                      "%.1f %%)",
                      measures.border_ml, 100.0 * border_share, kBorderMinMl, 100.0 * kBorderMinBrainShare);
        row.flags.push_back("border");
        row.notes.push_back(note);
    }
    if (measures.skull_stripped && measures.nonbrain_inside_ml > kNonbrainInsideMaxMl) {
        std::snprintf(note, sizeof note,
                      "bone or soft tissue labelled inside the skull-stripped input: %.1f ml of its %.0f ml "
                      "(above %.0f ml)",
                      measures.nonbrain_inside_ml, measures.nonzero_ml, kNonbrainInsideMaxMl);
        row.flags.push_back("nonbrain_in_brain");
        row.notes.push_back(note);
    }
    std::vector<InputConcern> input = geometry_concerns(measures.nonzero_box_mm, measures.spacing_mm);
    for (InputConcern& c : contrast_concerns(measures.wm_mean, measures.gm_mean, measures.csf_mean, measures.depth))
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

// The text must stay identical to the header that parse_study_tsv rebuilds, or tables of the same
// classes would no longer compare equal.
std::string study_header(const std::vector<ClassInfo>& legend) {
    std::string h = "participant_id\tsession_id\timage\tqc_picture";
    for (const ClassInfo& c : legend) h += "\t" + c.column + "_ml";
    return h + "\tintracranial_ml\tbrain_ml\tflags\tflag_notes\tstatus\terror";
}

std::string study_tsv(const std::vector<StudyRow>& rows, const std::vector<ClassInfo>& legend) {
    // The header precedes the rows, so all of them are scanned first: a single row with
    // probabilities gives the whole table those columns.
    bool probabilities = false;
    for (const StudyRow& r : rows) probabilities = probabilities || !r.prob_ml.empty();
    std::string out = "participant_id\tsession_id\timage\tqc_picture";
    for (const ClassInfo& c : legend) out += "\t" + c.column + "_ml";
    out += "\tintracranial_ml\tbrain_ml";
    if (probabilities)
        for (const ClassInfo& c : legend) out += "\t" + c.column + kProbEnd;
    out += "\tflags\tflag_notes\tstatus\terror\n";
    for (const StudyRow& r : rows) {
        out += field(r.participant) + "\t" + (r.session.empty() ? "n/a" : field(r.session)) + "\t" + field(r.image) +
               "\t" + field(r.picture);
        if (r.failed()) {
            // No volumes rather than zeros: a mean over the column must not
            // count an image that was never measured.
            for (size_t k = 0; k < legend.size() + 2; ++k) out += "\t";
        } else {
            // A measured row must hold one volume per legend class, in legend order; any other
            // count would shift the cells after it. The failed branch emits the same number of
            // cells, blank: 3 classes plus the two totals make 5.
            for (double v : r.ml) out += "\t" + number(v);
            out += "\t" + number(r.intracranial_ml) + "\t" + number(r.brain_ml);
        }
        if (probabilities) {
            if (r.failed() || r.prob_ml.empty())
                for (size_t k = 0; k < legend.size(); ++k) out += "\t";
            else
                for (double v : r.prob_ml) out += "\t" + number(v);
        }
        // These separators are what the reader splits on, so a flag code may not contain a comma,
        // nor a note a semicolon followed by a space.
        out += "\t" + field(joined(r.flags, ",")) + "\t" + field(joined(r.notes, "; "));
        out += "\t" + field(r.status) + "\t" + field(r.error) + "\n";
    }
    return out;
}

StudyTable parse_study_tsv(const std::string& text) {
    StudyTable table;
    std::vector<std::string> lines = split(text, "\n");
    // The line break that ends the last row leaves one empty part after it. Another blank line is
    // not dropped and fails the field count below.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty() || lines[0].rfind("participant_id\t", 0) != 0)
        throw std::runtime_error("not a korvane volume table");
    const std::vector<std::string> names = split(lines[0], "\t");
    const size_t columns = names.size();
    // intracranial_ml, brain_ml, [<class>_prob_ml ...], flags, flag_notes,
    // then status and error (absent in tables of older korvane).
    const size_t icv = column_of(names, "intracranial_ml");
    const size_t flags = column_of(names, "flags");
    // The order of these tests keeps the indexing in range: both columns must be found first, and
    // flags lying at least two after intracranial_ml guarantees that the name following it exists.
    if (icv == std::string::npos || flags == std::string::npos || icv < kLead || flags < icv + 2 ||
        names[icv + 1] != "brain_ml" || flags + 1 >= columns || names[flags + 1] != "flag_notes")
        throw std::runtime_error("volume table header lacks its columns");
    // With 3 classes and no probabilities, intracranial_ml is column 7 and flags column 9, so a
    // table of 11 columns is legacy and one of 13 is current. Probabilities would move flags to
    // 12.
    const bool legacy = columns == flags + 2;
    if (!legacy && (columns != flags + 4 || names[flags + 2] != "status" || names[flags + 3] != "error"))
        throw std::runtime_error("volume table header lacks its columns");
    for (size_t i = icv + 2; i < flags; ++i)
        if (!ends_with(names[i], kProbEnd)) throw std::runtime_error("volume table column " + names[i] + " is unknown");
    // Copies the names through brain_ml and skips the probability columns, so tables with and
    // without them get the same header.
    for (size_t i = 0; i < icv + 2; ++i) table.header += (i ? "\t" : "") + names[i];
    table.header += "\tflags\tflag_notes\tstatus\terror";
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
        // A legacy row keeps the defaults of StudyRow, status "ok" and no error.
        if (!legacy) {
            r.status = f[flags + 2];
            r.error = f[flags + 3];
        }
        // The blank cells of a failed row are not parsed, which would turn them into zero volumes;
        // `ml` stays empty, as failed_row leaves it.
        if (!r.failed()) {
            for (size_t k = kLead; k < icv; ++k) r.ml.push_back(std::strtod(f[k].c_str(), nullptr));
            r.intracranial_ml = std::strtod(f[icv].c_str(), nullptr);
            r.brain_ml = std::strtod(f[icv + 1].c_str(), nullptr);
            bool probabilities = icv + 2 < flags;
            // The probabilities are taken only if no cell is blank, so a row that was written
            // without them gets an empty `prob_ml` again instead of zeros.
            for (size_t k = icv + 2; k < flags; ++k) probabilities = probabilities && !f[k].empty();
            if (probabilities)
                for (size_t k = icv + 2; k < flags; ++k) r.prob_ml.push_back(std::strtod(f[k].c_str(), nullptr));
        }
        r.flags = split(f[flags], ",");
        r.notes = split(f[flags + 1], "; ");
        table.rows.push_back(r);
    }
    return table;
}

}  // namespace korv
