/*
 * Walks a dataset folder down through subjects, sessions and anat folders to a list of T1w images,
 * and works out where the results of each image go. find_bids_images builds the list, pick_images
 * narrows it to the images named by the user, and bids_outputs turns one entry into its output
 * paths. The participant, session and stem stored in a BidsImage during the search are what the
 * output names are later built from. Nothing here creates a folder or writes a file.
 */
#include "cli/bids.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "cli/cli_args.h"

namespace fs = std::filesystem;

namespace korv {
namespace {

bool has_prefix(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

bool ends_with(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Lets a user write a label either way: with the prefix "sub-", both "01" and "sub-01" become
// "sub-01", which can then be compared with a folder name.
std::string with_prefix(const std::string& label, const std::string& prefix) {
    return has_prefix(label, prefix) ? label : prefix + label;
}

// Sorted names of the sub-folders of `dir` that start with `prefix`.
std::vector<std::string> folders(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    // With an error code, a folder that is missing or cannot be opened gives an empty loop instead
    // of an exception, so the caller sees no names.
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (has_prefix(name, prefix) && e.is_directory(ec)) names.push_back(name);
    }
    // Directory iteration has no defined order; sorting makes the result repeatable. The order is
    // that of the characters, so "sub-10" comes before "sub-2".
    std::sort(names.begin(), names.end());
    return names;
}

bool wanted(const std::string& name, const std::vector<std::string>& labels, const std::string& prefix) {
    // No labels means no restriction, not an empty selection.
    if (labels.empty()) return true;
    for (const std::string& l : labels)
        if (with_prefix(l, prefix) == name) return true;
    return false;
}

void add_anat(const fs::path& root, const std::string& participant, const std::string& session,
              std::vector<BidsImage>& images) {
    // Kept relative to the dataset because it is used twice: joined to the root to open the
    // folder, and stored in each image's relative path.
    const fs::path rel_anat = session.empty() ? fs::path(participant) / "anat" : fs::path(participant) / session / "anat";
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(root / rel_anat, ec)) {
        const std::string name = e.path().filename().string();
        // The file must belong to this folder's subject (and session).
        const std::string owner = participant + (session.empty() ? "" : "_" + session) + "_";
        // The underscore that ends owner matters: in the folder of sub-01 it accepts
        // "sub-01_T1w.nii" but not "sub-010_T1w.nii".
        if (has_prefix(name, owner) && (ends_with(name, "_T1w.nii") || ends_with(name, "_T1w.nii.gz")) &&
            !e.is_directory(ec))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        BidsImage im;
        im.relative = (rel_anat / name).string();
        im.path = (root / rel_anat / name).string();
        im.participant = participant;
        im.session = session;
        // Searching for "_T1w.nii" cuts off both endings, since ".nii.gz" begins with ".nii":
        // "sub-01_ses-1_T1w.nii.gz" leaves "sub-01_ses-1". The name test above ensures that the
        // search finds a match.
        im.stem = name.substr(0, name.rfind("_T1w.nii"));
        images.push_back(im);
    }
}

}  // namespace

std::vector<BidsImage> find_bids_images(const std::string& dataset, const std::vector<std::string>& participants,
                                        const std::vector<std::string>& sessions) {
    std::error_code ec;
    if (!fs::is_directory(dataset, ec)) throw std::runtime_error("BIDS dataset folder not found: " + dataset);
    std::vector<BidsImage> images;
    for (const std::string& sub : folders(dataset, "sub-")) {
        if (!wanted(sub, participants, "sub-")) continue;
        const std::vector<std::string> ses = folders(fs::path(dataset) / sub, "ses-");
        // A subject without session folders is taken from its own anat folder, but not when
        // sessions were asked for, as it can match none of them. Once a subject has session
        // folders, the search looks in those and not in an anat folder directly below the subject.
        if (ses.empty() && sessions.empty()) add_anat(dataset, sub, "", images);
        for (const std::string& s : ses)
            if (wanted(s, sessions, "ses-")) add_anat(dataset, sub, s, images);
    }
    return images;
}

std::vector<BidsImage> pick_images(const std::vector<BidsImage>& images, const std::string& dataset,
                                   const std::vector<std::string>& names) {
    if (names.empty()) return images;
    std::error_code ec;
    std::vector<BidsImage> picked;
    for (const std::string& name : names) {
        // Both sides of the comparison are made canonical, so that "./", ".." and symbolic links
        // do not hide a match. The name is tried from the working directory and from the dataset
        // folder.
        const fs::path as_given = fs::weakly_canonical(name, ec);
        const fs::path in_dataset = fs::weakly_canonical(fs::path(dataset) / name, ec);
        auto it = std::find_if(images.begin(), images.end(), [&](const BidsImage& im) {
            const fs::path p = fs::weakly_canonical(im.path, ec);
            return p == as_given || p == in_dataset;
        });
        if (it == images.end())
            throw UsageError("not a T1w image of the selected participants of " + dataset + ": " + name);
        // An image named twice, perhaps once by each kind of path, is kept once. The result
        // follows the order of the names, not that of images.
        if (std::none_of(picked.begin(), picked.end(), [&](const BidsImage& im) { return im.path == it->path; }))
            picked.push_back(*it);
    }
    return picked;
}

std::vector<std::string> BidsOutputs::all() const {
    std::vector<std::string> files = {dseg};
    files.insert(files.end(), probseg.begin(), probseg.end());
    files.push_back(picture);
    files.push_back(row);
    files.push_back(sidecar);
    return files;
}

BidsOutputs bids_outputs(const BidsImage& image, const std::string& out_root, const std::vector<ClassInfo>& legend,
                         bool tpm) {
    BidsOutputs o;
    const fs::path sub = fs::path(out_root) / image.participant;
    o.folder = (image.session.empty() ? sub / "anat" : sub / image.session / "anat").string();
    const std::string base = (fs::path(o.folder) / image.stem).string();
    o.dseg = base + "_dseg.nii.gz";
    if (tpm)
        for (const ClassInfo& c : legend) o.probseg.push_back(base + "_label-" + c.abbreviation + "_probseg.nii.gz");
    o.sidecar = base + "_dseg.json";
    o.row = base + "_volumes.tsv";
    // Pictures of all sessions of a subject share one figures folder. The stem keeps them apart,
    // as it holds the session: "sub-01_ses-1_dseg.png" beside "sub-01_ses-2_dseg.png".
    o.picture_relative = (fs::path(image.participant) / "figures" / (image.stem + "_dseg.png")).string();
    o.picture = (fs::path(out_root) / o.picture_relative).string();
    return o;
}

}  // namespace korv
