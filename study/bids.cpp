/*
 * Walks a BIDS dataset for T1w images and works out where the results of each one go. One Scanner
 * goes from the dataset root through participant folders, then session folders where there are
 * some, down to anat, and gathers images and refusals in a single BidsScan. A folder or file that
 * can't be used becomes a refusal and the walk continues, while a missing dataset or a label that
 * matches nothing throws. pick_images narrows a finished scan to the files a user names. The
 * output functions build names from an image's participant, session and stem, and check the target
 * folder without writing to it.
 */
#include "study/bids.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "study/study_error.h"
#include "core/base/utf8_text.h"

namespace fs = std::filesystem;

namespace korv {
namespace {

// rfind from position 0 can match only at the start, so a mismatch doesn't search the rest of the
// string.
bool has_prefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The size test has to come first: for an s shorter than e the unsigned subtraction would wrap and
// compare would throw out_of_range.
bool ends_with(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Lets a label be given as "01" or "sub-01"; both come out as "sub-01".
std::string with_prefix(const std::string& label, const std::string& prefix) {
    return has_prefix(label, prefix) ? label : prefix + label;
}

bool wanted(const std::string& name, const std::vector<std::string>& labels, const std::string& prefix) {
    // An empty list means no filter. Otherwise the match is exact once the prefix is added: "1"
    // does not select "sub-01".
    if (labels.empty()) return true;
    for (const std::string& l : labels)
        if (with_prefix(l, prefix) == name) return true;
    return false;
}

// "sub-01", not "sub-01.zip": a name that can only mean a subject's (or
// session's) folder, so that anything else under that name is a fault.
bool is_label_name(const std::string& name, const std::string& prefix) {
    // The size comparison rules out the bare prefix, "sub-" with no label after it.
    if (!has_prefix(name, prefix) || name.size() == prefix.size()) return false;
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The labels of `wanted` (with or without the prefix) that are not among
// `known` (with it), with the prefix, each once and in the order given.
std::vector<std::string> unknown_labels(const std::vector<std::string>& wanted, const std::set<std::string>& known,
                                        const std::string& prefix) {
    std::vector<std::string> unknown;
    for (const std::string& label : wanted) {
        const std::string name = with_prefix(label, prefix);
        // Names are compared with the prefix added, so "9" and "sub-9" given together are reported
        // once.
        if (!known.count(name) && std::find(unknown.begin(), unknown.end(), name) == unknown.end())
            unknown.push_back(name);
    }
    return unknown;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// "--session names no session of the selected participants: ses-3 (known:
// ses-1, ses-2)".
std::string naming_nothing(const std::string& option, const std::string& of,
                           const std::vector<std::string>& unknown, const std::set<std::string>& known) {
    const std::vector<std::string> existing(known.begin(), known.end());
    return option + " names no " + of + ": " + joined(unknown) +
           " (known: " + (existing.empty() ? "none" : joined(existing)) + ")";
}

// What a path is when it is not a regular file, for a sentence.
std::string kind_of(const fs::path& path) {
    // With an error code a status that can't be read doesn't throw; it falls to the default case.
    std::error_code ec;
    switch (fs::status(path, ec).type()) {
        case fs::file_type::regular: return "a file";
        case fs::file_type::directory: return "a folder";
        case fs::file_type::fifo: return "a named pipe";
        case fs::file_type::character:
        case fs::file_type::block: return "a device";
        case fs::file_type::socket: return "a socket";
        // status() follows links, so a dangling link arrives here as not_found; symlink_status
        // looks at the link itself and tells the two apart.
        case fs::file_type::not_found:
            return fs::is_symlink(fs::symlink_status(path, ec)) ? "a link to nothing" : "missing";
        default: return "not a regular file";
    }
}

// Good for one scan, since scan() moves the result out. It keeps references to the two label
// lists, which must outlive it.
class Scanner {
public:
    Scanner(const std::string& dataset, const std::vector<std::string>& participants,
            const std::vector<std::string>& sessions)
        : root_(dataset), participants_(participants), sessions_(sessions) {}

    // Every label in the root is noted before the filter is applied, so the error can list all
    // known participants. Labels are judged after the walk because known_sessions_ is filled only
    // as subject() visits folders. If the root can't be listed the check is skipped: nothing is
    // known then, and each label given would look mistyped.
    BidsScan scan() {
        std::vector<fs::directory_entry> entries;
        if (read_folder("", entries)) {
            for (const fs::directory_entry& e : entries) note_label(e, "sub-", known_participants_);
            for (const std::string& sub : folders(entries, "", "sub-", participants_)) subject(sub);
            refuse_unknown_labels();
        }
        return std::move(scan_);
    }

private:
    // A label that selects nothing is a mistyped command line, and a run
    // that went on would do nothing for it without a word: one sentence for
    // all of them, before anything is segmented. Sessions are judged among
    // the selected participants, as those are what the run would look in;
    // a participant folder that could not be read may hold any session.
    void refuse_unknown_labels() const {
        // Both label checks add to one sentence, so a wrong participant and a wrong session are
        // reported by a single throw.
        std::string sentence;
        const std::vector<std::string> subs = unknown_labels(participants_, known_participants_, "sub-");
        if (!subs.empty())
            sentence = naming_nothing("--participant-label", "participant of " + root_.string(), subs,
                                      known_participants_);
        const std::vector<std::string> sess = unknown_labels(sessions_, known_sessions_, "ses-");
        if (!sess.empty() && !unread_participant_) {
            if (!sentence.empty()) sentence += "; ";
            sentence += naming_nothing(
                "--session", participants_.empty() ? "session of " + root_.string() : "session of the selected participants",
                sess, known_sessions_);
        }
        if (!sentence.empty()) throw StudyInputError(sentence);
    }

    // Goes by the name alone. A plain file called "sub-01" therefore counts as known, and
    // folders() refuses it with the real reason instead of the label being reported as unknown.
    static void note_label(const fs::directory_entry& e, const std::string& prefix, std::set<std::string>& known) {
        const std::string name = e.path().filename().string();
        if (is_label_name(name, prefix)) known.insert(name);
    }

    // The paths are what pick_images later matches against, so a refusal has to list each file it
    // covers.
    void refuse(std::vector<std::string> paths, const std::string& message) {
        scan_.refused.push_back({std::move(paths), message});
    }

    // False, with a refusal, when the folder cannot be listed: its images
    // would otherwise be missing from the run without a word.
    bool read_folder(const fs::path& rel, std::vector<fs::directory_entry>& entries) {
        // Errors in opening or advancing end the loop through ec instead of throwing. Entries read
        // before the error stay in the vector, so callers must not use it after a false return.
        std::error_code ec;
        fs::directory_iterator it(root_ / rel, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
        if (!ec) return true;
        // rel is empty only for the dataset root, which is then shown by its own path.
        const std::string shown = rel.empty() ? root_.string() : rel.string();
        refuse({(root_ / rel).string()}, shown + " cannot be read as a folder (" + kind_of(root_ / rel) + ": " +
                                             ec.message() + "); its images are not segmented");
        return false;
    }

    // Sorted names of the wanted sub-folders among `entries` that start
    // with `prefix`; a wanted label name that is no folder is refused.
    std::vector<std::string> folders(const std::vector<fs::directory_entry>& entries, const fs::path& rel,
                                     const std::string& prefix, const std::vector<std::string>& labels) {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : entries) {
            const std::string name = e.path().filename().string();
            // Entries the labels don't select are passed over before any check, so a fault in an
            // unselected participant raises no refusal.
            if (!has_prefix(name, prefix) || !wanted(name, labels, prefix)) continue;
            std::error_code ec;
            // is_directory follows links, so a link to a folder is scanned like a folder.
            // Something like "sub-01.zip" is neither a folder nor a label name and is skipped
            // without a refusal.
            if (e.is_directory(ec))
                names.push_back(name);
            else if (is_label_name(name, prefix))
                refuse({e.path().string()}, (rel / name).string() + " is " + kind_of(e.path()) +
                                                ", not a folder; its images are not segmented");
        }
        // Directory iteration has no defined order; sorting makes the order of the images
        // repeatable.
        std::sort(names.begin(), names.end());
        return names;
    }

    void subject(const std::string& sub) {
        std::vector<fs::directory_entry> entries;
        if (!read_folder(sub, entries)) {
            unread_participant_ = true;
            return;
        }
        for (const fs::directory_entry& e : entries) note_label(e, "ses-", known_sessions_);
        // Looks at all session folders, not just the selected ones. Once a participant has one, an
        // anat folder directly under the participant is not searched.
        const bool has_sessions = std::any_of(entries.begin(), entries.end(), [](const fs::directory_entry& e) {
            std::error_code ec;
            return has_prefix(e.path().filename().string(), "ses-") && e.is_directory(ec);
        });
        if (!has_sessions) {
            // Images outside any session can't match a session label, so with a session filter
            // this participant adds nothing.
            if (sessions_.empty()) add_anat(sub, "");
            return;
        }
        for (const std::string& ses : folders(entries, sub, "ses-", sessions_)) add_anat(sub, ses);
    }

    void add_anat(const std::string& participant, const std::string& session) {
        const fs::path rel_anat =
            session.empty() ? fs::path(participant) / "anat" : fs::path(participant) / session / "anat";
        // The existence test below uses symlink_status so that an anat link to nothing still
        // counts as present and is refused by read_folder, rather than passing for absent anatomy.
        std::error_code ec;
        // No anatomy at all is a subject's choice, not a fault.
        if (!fs::exists(fs::symlink_status(root_ / rel_anat, ec))) return;
        std::vector<fs::directory_entry> entries;
        if (!read_folder(rel_anat, entries)) return;
        // The file must belong to this folder's subject (and session).
        const std::string owner = participant + (session.empty() ? "" : "_" + session) + "_";
        std::vector<std::string> names;
        for (const fs::directory_entry& e : entries) {
            const std::string name = e.path().filename().string();
            // The underscore that ends owner keeps "sub-010_T1w.nii" from passing as a file of
            // sub-01.
            if (!has_prefix(name, owner) || !(ends_with(name, "_T1w.nii") || ends_with(name, "_T1w.nii.gz")))
                continue;
            // Both type checks follow links, so a link to a regular file is accepted as an image.
            if (e.is_directory(ec)) continue;
            // Read before any check, a FIFO or /dev/zero would hold up the whole run.
            if (!e.is_regular_file(ec))
                refuse({e.path().string()}, (rel_anat / name).string() + " is " + kind_of(e.path()) +
                                                ", not a regular file; only regular files are read as images");
            else
                names.push_back(name);
        }
        // Sorting puts "x_T1w.nii" and "x_T1w.nii.gz" side by side, which the loop below needs: it
        // compares only neighbouring stems.
        std::sort(names.begin(), names.end());
        const auto stem_of = [](const std::string& name) { return name.substr(0, name.rfind("_T1w.nii")); };
        // Each pass takes the run [i, j) of names that share a stem. A run of one is an image; a
        // longer one is refused as a whole.
        for (size_t i = 0; i < names.size();) {
            size_t j = i + 1;
            while (j < names.size() && stem_of(names[j]) == stem_of(names[i])) ++j;
            if (j - i > 1) {
                // sub-20_T1w.nii and sub-20_T1w.nii.gz: each would overwrite
                // the other's outputs, and neither would ever count as done.
                std::vector<std::string> paths;
                std::string shown;
                for (size_t k = i; k < j; ++k) {
                    paths.push_back((root_ / rel_anat / names[k]).string());
                    shown += (k == i ? "" : k + 1 == j ? " and " : ", ") + (rel_anat / names[k]).string();
                }
                refuse(paths, shown + " would write the same outputs (" + stem_of(names[i]) +
                                  "_dseg...); neither is segmented: remove or rename all but one");
            } else {
                BidsImage im;
                im.relative = (rel_anat / names[i]).string();
                im.path = (root_ / rel_anat / names[i]).string();
                im.participant = participant;
                im.session = session;
                im.stem = stem_of(names[i]);
                scan_.images.push_back(im);
            }
            i = j;
        }
    }

    fs::path root_;
    const std::vector<std::string>& participants_;
    const std::vector<std::string>& sessions_;
    std::set<std::string> known_participants_, known_sessions_;  // label names found, "sub-01", "ses-1"
    bool unread_participant_ = false;
    BidsScan scan_;
};

}  // namespace

BidsScan find_bids_images(const std::string& dataset, const std::vector<std::string>& participants,
                          const std::vector<std::string>& sessions) {
    std::error_code ec;
    if (!fs::is_directory(dataset, ec)) throw std::runtime_error("BIDS dataset folder not found: " + dataset);
    return Scanner(dataset, participants, sessions).scan();
}

// Without names the scan is returned unchanged. With names, the images come in the order named,
// each once, refusals nobody named are dropped, and the first name that matches nothing throws.
BidsScan pick_images(const BidsScan& scan, const std::string& dataset, const std::vector<std::string>& names) {
    if (names.empty()) return scan;
    std::error_code ec;
    BidsScan picked;
    for (const std::string& name : names) {
        // A name may be relative to the current directory or to the dataset, so both readings are
        // tried. An absolute name gives the same path twice, because joining it to the dataset
        // discards the dataset part. weakly_canonical also accepts paths that don't exist.
        const fs::path as_given = fs::weakly_canonical(name, ec);
        const fs::path in_dataset = fs::weakly_canonical(fs::path(dataset) / name, ec);
        const auto named = [&](const std::string& path) {
            const fs::path p = fs::weakly_canonical(path, ec);
            return p == as_given || p == in_dataset;
        };
        auto it = std::find_if(scan.images.begin(), scan.images.end(),
                               [&](const BidsImage& im) { return named(im.path); });
        if (it != scan.images.end()) {
            if (std::none_of(picked.images.begin(), picked.images.end(),
                             [&](const BidsImage& im) { return im.path == it->path; }))
                picked.images.push_back(*it);
            continue;
        }
        // A refused file named on the command line gets its reason, not
        // "not an image".
        auto r = std::find_if(scan.refused.begin(), scan.refused.end(), [&](const BidsRefusal& refusal) {
            return std::any_of(refusal.paths.begin(), refusal.paths.end(), named);
        });
        if (r == scan.refused.end())
            throw StudyInputError("not a T1w image of the selected participants of " + dataset + ": " + name);
        // One refusal can cover several files: naming both sub-20_T1w.nii and sub-20_T1w.nii.gz
        // finds the same one twice, and its message identifies it.
        if (std::none_of(picked.refused.begin(), picked.refused.end(),
                         [&](const BidsRefusal& x) { return x.message == r->message; }))
            picked.refused.push_back(*r);
    }
    return picked;
}

// Makes a name fit to print: control characters, and bytes for which the sequence length is 0,
// become \xNN, the rest is copied. A newline turns into \x0a, and C2 85 into \xc2\x85. A backslash
// already in the name is not escaped, so the result can't be turned back reliably.
std::string printable(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t n = utf8_sequence_length(name, i);
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // C1 controls (U+0080..U+009F, C2 80..C2 9F) act as escapes on some
        // terminals, like their 7-bit forms.
        const bool control = n == 1 ? (c < 0x20 || c == 0x7f)
                                    : n == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
        if (n == 0 || control) {
            // A length of 0 still consumes one byte; otherwise the loop would never advance.
            const size_t bytes = n == 0 ? 1 : n;
            for (size_t k = 0; k < bytes; ++k) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(name[i + k]));
                out += esc;
            }
            i += bytes;
        } else {
            out.append(name, i, n);
            i += n;
        }
    }
    return out;
}

void check_output_folder(const std::string& dataset, const std::string& out) {
    std::error_code ec;
    // Resolving links and ".." on both sides makes the comparison one of real locations. The weak
    // form is needed since the output folder may not exist yet.
    const fs::path raw = fs::weakly_canonical(fs::absolute(dataset, ec), ec);
    const fs::path folder = fs::weakly_canonical(fs::absolute(out, ec), ec);
    const fs::path rel = folder.lexically_relative(raw);
    // For a dataset /data, /data/derivatives/x gives "derivatives/x" and is accepted, /data/sub-01
    // gives "sub-01" and is refused, /data gives ".", and /other gives "../other", which is
    // outside. An empty result means the paths have no common root and also counts as outside.
    const bool inside = !rel.empty() && *rel.begin() != "..";
    if (inside && (rel == "." || *rel.begin() != "derivatives"))
        throw StudyInputError("--out " + out + " is " + (rel == "." ? "the dataset itself" : "inside the dataset's raw files") +
                         "; choose a folder outside " + dataset + " or under its derivatives/ folder");
}

// Checks each component below out_root, but not out_root itself, which may be a link. The
// comparison is purely lexical, so files must be spelled with the same root, as bids_outputs does.
void refuse_links_below(const std::string& out_root, const std::vector<std::string>& files) {
    const fs::path root(out_root);
    for (const std::string& f : files) {
        const fs::path rel = fs::path(f).lexically_relative(root);
        fs::path at = root;
        for (const fs::path& part : rel) {
            at /= part;
            std::error_code ec;
            const fs::file_status st = fs::symlink_status(at, ec);
            // Nothing can exist below a missing component, so the rest of the path needs no check.
            // A link to nothing still counts as existing here and is caught.
            if (!fs::exists(st)) break;
            if (fs::is_symlink(st))
                throw std::runtime_error(at.string() + " is a symbolic link inside the output folder; korvane-seg "
                                         "does not write through links there: remove it");
        }
    }
}

// Outputs that weren't asked for don't appear: probseg is then an empty list and the preproc names
// are empty strings.
std::vector<std::string> BidsOutputs::all() const {
    std::vector<std::string> files = {dseg, mask};
    files.insert(files.end(), probseg.begin(), probseg.end());
    for (const std::string* f : {&preproc, &preproc_sidecar})
        if (!f->empty()) files.push_back(*f);
    files.push_back(picture);
    files.push_back(row);
    files.push_back(sidecar);
    return files;
}

BidsOutputs bids_outputs(const BidsImage& image, const std::string& out_root, const std::vector<ClassInfo>& legend,
                         bool tpm, bool preproc) {
    BidsOutputs o;
    const fs::path sub = fs::path(out_root) / image.participant;
    // Mirrors the dataset's layout: participant sub-01, session ses-1 and stem sub-01_ses-1 give
    // sub-01/ses-1/anat/sub-01_ses-1_dseg.nii.gz under out_root.
    o.folder = (image.session.empty() ? sub / "anat" : sub / image.session / "anat").string();
    const std::string base = (fs::path(o.folder) / image.stem).string();
    o.dseg = base + "_dseg.nii.gz";
    o.mask = base + "_desc-brain_mask.nii.gz";
    if (tpm)
        for (const ClassInfo& c : legend) o.probseg.push_back(base + "_label-" + c.abbreviation + "_probseg.nii.gz");
    if (preproc) {
        o.preproc = base + "_desc-preproc_T1w.nii.gz";
        o.preproc_sidecar = base + "_desc-preproc_T1w.json";
    }
    o.sidecar = base + "_dseg.json";
    o.row = base + "_volumes.tsv";
    // Pictures of all sessions share the participant's figures folder. They don't collide because
    // add_anat accepts only files whose names carry their session, and the stem keeps it.
    o.picture_relative = (fs::path(image.participant) / "figures" / (image.stem + "_dseg.png")).string();
    o.picture = (fs::path(out_root) / o.picture_relative).string();
    return o;
}

}  // namespace korv
