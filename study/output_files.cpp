/*
 * Derives the names of the files a run will write and rejects a plan in which a write would land
 * on an input or on another planned file. The names come from string work alone: an input's name
 * gives its output, and that gives the files beside it. FileSet then judges collisions by resolved
 * path and by device and inode. plan_outputs joins the two steps; it reads the file system but
 * creates nothing, so it belongs before the first write.
 */
#include "study/output_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <utility>

#include "study/study_error.h"

namespace korv {
namespace {

namespace fs = std::filesystem;

// Only `text` is lowered, so `tail` must be given in lower case: "T1W.NII" ends with ".nii", but
// nothing ends with ".NII".
bool ends_with_nocase(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size()) return false;
    const size_t off = text.size() - tail.size();
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[off + i])) != tail[i]) return false;
    return true;
}

// Absolute, with "." and ".." folded and the links of its existing part
// resolved, so that two spellings of one file compare equal.
std::string normalised(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    // Resolving can fail, for example on a loop of links; then "." and ".." are folded by spelling
    // alone and links stay unresolved.
    if (ec) p = fs::absolute(path, ec).lexically_normal();
    return p.string();
}

// Device and inode of an existing file: catches hard links, which no path
// comparison can.
bool file_id(const std::string& path, std::pair<dev_t, ino_t>& id) {
    struct stat st;
    // stat follows symbolic links, so a link yields its target's identity. On failure `id` is left
    // untouched and must not be used.
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

}  // namespace

FileSet::FileSet(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
        // The path is kept even for a file that does not exist; the identity only for one that
        // exists now.
        paths_.insert(normalised(f));
        std::pair<dev_t, ino_t> id;
        if (file_id(f, id)) ids_.insert(id);
    }
}

bool FileSet::contains(const std::string& path) const {
    std::pair<dev_t, ino_t> id;
    if (file_id(path, id) && ids_.count(id)) return true;
    return paths_.count(normalised(path)) != 0;
}

std::string output_name_for(const std::string& input, bool tpm) {
    std::string name = fs::path(input).filename().string();
    for (const char* ext : {".nii.gz", ".nii", ".hdr.gz", ".hdr", ".img.gz", ".img"}) {
        // The strict ">" keeps a name that is nothing but an ending: ".nii" becomes
        // ".nii_labels.nii.gz", not "_labels.nii.gz".
        if (ends_with_nocase(name, ext) && name.size() > std::strlen(ext)) {
            name.resize(name.size() - std::strlen(ext));
            break;
        }
    }
    return name + (tpm ? "_tpm.nii.gz" : "_labels.nii.gz");
}

namespace {

// `output` with `suffix` in place of its "_labels" or "_tpm", else added,
// before the ".nii" or ".nii.gz" it keeps.
std::string beside_name(const std::string& output, const char* suffix) {
    std::string name = output;
    std::string ending;
    for (const char* ext : {".nii.gz", ".nii"}) {
        if (ends_with_nocase(name, ext)) {
            // Cut from the name itself, so the ending keeps its letter case.
            ending = name.substr(name.size() - std::strlen(ext));
            name.resize(name.size() - std::strlen(ext));
            break;
        }
    }
    // Inside this loop `suffix` is the ending looked for; the return below uses the parameter, the
    // one to add.
    for (const char* suffix : {"_labels", "_tpm"}) {
        const std::string stem = fs::path(name).filename().string();
        // Measured on the file name without its folder: "out/_labels.nii" keeps its whole stem and
        // gives "out/_labels_brain_mask.nii".
        if (stem.size() > std::strlen(suffix) && ends_with_nocase(stem, suffix)) {
            name.resize(name.size() - std::strlen(suffix));
            break;
        }
    }
    return name + suffix + ending;
}

}  // namespace

std::string mask_name_for(const std::string& output) { return beside_name(output, "_brain_mask"); }

std::string bias_corrected_name_for(const std::string& output) { return beside_name(output, "_bias_corrected"); }

void refuse_overwrite(const std::string& path, const std::vector<std::string>& files, const std::string& message) {
    if (FileSet(files).contains(path)) throw StudyInputError(message);
}

std::vector<std::string> plan_outputs(const std::vector<std::string>& inputs, const std::string& output,
                                      const std::string& outdir, bool tpm, bool bias_corrected) {
    std::vector<std::string> outputs;
    for (const std::string& in : inputs) {
        if (!output.empty()) {
            // With several inputs this repeats one path, which the duplicate check below then
            // rejects.
            outputs.push_back(output);
        } else {
            const fs::path dir = outdir.empty() ? fs::path(in).parent_path() : fs::path(outdir);
            outputs.push_back((dir / output_name_for(in, tpm)).string());
        }
    }
    // Every file written, the masks beside the outputs too.
    std::vector<std::string> written = outputs;
    for (const std::string& out : outputs) written.push_back(mask_name_for(out));
    if (bias_corrected)
        for (const std::string& out : outputs) written.push_back(bias_corrected_name_for(out));
    const FileSet input_set(inputs);
    std::set<std::string> seen;
    for (size_t i = 0; i < written.size(); ++i) {
        if (input_set.contains(written[i]))
            throw StudyInputError("output " + written[i] + " is an input; refusing to overwrite it");
        // Compared by path because these files may not exist yet. "a/T1w.nii" and "b/T1w.nii" with
        // one `outdir` collide here.
        if (!seen.insert(normalised(written[i])).second)
            throw StudyInputError("two inputs would write the same output " + written[i] +
                             "; give them different names or folders");
    }
    return outputs;
}

}  // namespace korv
