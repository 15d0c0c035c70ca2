#include "study/bids_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>

#include "study/bids.h"
#include "study/held_folder.h"
#include "study/label_measures.h"
#include "study/output_files.h"
#include "study/provenance.h"
#include "study/qc_index.h"
#include "study/qc_png.h"
#include "study/raster.h"
#include "study/segment_outputs.h"
#include "study/sidecar_record.h"
#include "study/volume_report.h"
#include "core/files/sha256.h"
#include "core/files/temporary_file.h"
#include "core/memory/call_memory.h"
#include "core/base/utf8_text.h"
#include "core/inference/intensity_refinement.h"
#include "study/study_table.h"
#include "core/base/korv_log.h"
#include "core/models/model_spacing.h"
#include "core/nifti/nifti_io.h"
#include "core/segment/pipeline.h"
#include "core/segment/segment_nifti.h"
#include "study/study_error.h"

namespace fs = std::filesystem;

namespace korv {
namespace {

const char kTable[] = "volumes.tsv";
const char kIndex[] = "index.html";

// Returns the SHA-256 of the bytes written.
std::string write_bytes(const std::string& path, const void* data, size_t n_bytes) {
    Sha256 digest;
    digest.update(data, n_bytes);
    write_bytes_atomically(path, data, n_bytes);
    return digest.hex_digest();
}

std::string write_text(const std::string& path, const std::string& text) {
    return write_bytes(path, text.data(), text.size());
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string legend_tsv(const std::vector<ClassInfo>& legend) {
    std::string t = "index\tname\tabbreviation\tcolor\n";
    for (const ClassInfo& c : legend)
        t += std::to_string(c.index) + "\t" + c.name + "\t" + c.abbreviation + "\t" + hex_colour(c.rgb) + "\n";
    return t;
}

// Removes the files of an image that did not finish, so that nothing of it
// passes for a result.
class PartialOutputs {
public:
    explicit PartialOutputs(std::vector<std::string> files) : files_(std::move(files)) {}
    ~PartialOutputs() {
        if (kept_) return;
        std::error_code ec;
        for (const std::string& f : files_)
            if (!f.empty()) fs::remove(f, ec);
    }
    void keep() { kept_ = true; }
    void add(const std::string& file) { files_.push_back(file); }

private:
    std::vector<std::string> files_;
    bool kept_ = false;
};

// Another run holds the image's lock.
struct ImageBusy {
    std::string holder;  // its pid as it wrote it, or "unknown"
};

// Held while one image's outputs are decided on and written: two runs on
// one output folder (other settings, or the same image picked twice on a
// cluster) would otherwise leave one run's labels beside the other's
// sidecar. Per image, not per folder, so that the jobs of a cluster still
// write their images side by side. The file is removed before the lock is
// let go; a run that finds it removed after its own flock tries again,
// or two runs could each hold a lock on a different file. A lock held by
// another run throws ImageBusy, or with `wait` is waited for: the other
// run is then usually finishing the image, which this run finds done.
class ImageLock {
public:
    // `path` reaches the lock through the held folder; `shown` is its name
    // for sentences.
    ImageLock(const std::string& path, const std::string& shown, const BidsImage& image, const std::string& out_root,
              bool wait)
        : path_(path) {
        // The pid is in the file, and the file locked, before it has its
        // name: a second run never reads a lock without its holder.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (take_fresh(pid)) return;
        for (;;) {
            // Never truncated on opening, and written only once it is known
            // to be a lock file: whatever else is at the name (a hard link
            // to someone's file, a pipe) is left as it is.
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
            if (fd_ < 0) throw std::runtime_error("cannot create the lock file " + shown + ": " + std::strerror(errno));
            if (const char* what = not_a_lock_file(fd_)) {
                ::close(fd_);
                throw std::runtime_error("the lock file " + shown + " is " + what +
                                         ", not one korvane-seg made; remove it if no run is writing " + out_root);
            }
            int err = ::flock(fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
            if (err == EWOULDBLOCK && wait) {
                log_tag("wait", "%s  waiting for the other korvane-seg run (pid %s) to finish it",
                        printable(image.relative).c_str(), printable(holder_pid()).c_str());
                while ((err = ::flock(fd_, LOCK_EX) == 0 ? 0 : errno) == EINTR) {
                }
            }
            if (err != 0) {
                const std::string holder = holder_pid();
                ::close(fd_);
                if (err == EWOULDBLOCK) throw ImageBusy{holder};
                throw std::runtime_error("cannot lock " + shown + ": " + std::strerror(err));
            }
            struct stat held, named;
            if (::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino)
                break;
            ::close(fd_);
        }
        held_.record(path_);
        // Without the number the lock still holds; only a second run's
        // message would lack it.
        [[maybe_unused]] const bool noted =
            ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, pid.data(), pid.size(), 0) > 0;
    }
    ~ImageLock() {
        // Forgotten before the name goes: another run may take the name
        // as soon as it is free, and a signal must not remove its lock.
        held_.forget();
        ::unlink(path_.c_str());
        ::close(fd_);
    }
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;

private:
    // Publishes a new lock file, locked and holding `pid`, at the lock's
    // name when nothing is there: the usual case, a folder no other run is
    // writing. False when something is (it is then opened as it is).
    bool take_fresh(const std::string& pid) {
        TemporaryFile fresh(fs::path(path_).parent_path().string(), ".korvane-", ".lock");
        if (!fresh.ok() || !fresh.write_all(pid.data(), pid.size()) || ::flock(fresh.fd(), LOCK_EX | LOCK_NB) != 0 ||
            fresh.publish_if_absent(path_, 0644) != Publish::placed)
            return false;
        fd_ = fresh.release();
        held_.record(path_);
        return true;
    }

    // The pid the holder wrote into the lock file, or "unknown".
    std::string holder_pid() const {
        char pid[32] = {0};
        const ssize_t n = ::pread(fd_, pid, sizeof pid - 1, 0);
        std::string holder = n > 0 ? std::string(pid, static_cast<size_t>(n)) : "unknown";
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        return holder;
    }

    // What the open file at the lock's name is when it is not a lock file
    // this user's runs make (a regular file with no other name), else null.
    static const char* not_a_lock_file(int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return "unreadable";
        if (!S_ISREG(st.st_mode)) return "not a regular file";
        if (st.st_nlink != 1) return "a hard link to another file";
        if (st.st_uid != ::geteuid()) return "another user's file";
        return nullptr;
    }

    std::string path_;
    int fd_ = -1;
    PendingRemoval held_;  // a run ended by a signal leaves no lock file
};

std::string lock_name(const BidsImage& image) { return "." + image.stem + "_dseg.lock"; }

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// The outputs as reached through the held anat folder of the image: what
// the run writes, replaces and removes. The picture is reached through
// its own folder once that is held; until then it is empty.
BidsOutputs reached(const BidsOutputs& out, const HeldFolder& anat) {
    BidsOutputs held = out;
    held.folder = anat.reach("");
    for (std::string* f : {&held.dseg, &held.mask, &held.sidecar, &held.row}) *f = anat.reach(file_name(*f));
    for (std::string& f : held.probseg) f = anat.reach(file_name(f));
    for (std::string* f : {&held.preproc, &held.preproc_sidecar})
        if (!f->empty()) *f = anat.reach(file_name(*f));
    held.picture.clear();
    return held;
}

std::string relative_to(const std::string& path, const std::string& root) {
    return fs::path(path).lexically_relative(root).string();
}

// What the sidecar vouches for: every output but itself, with the SHA-256
// of the bytes written (`written`, by the path in `held`), named by its
// place in `out` relative to the output folder.
std::vector<FileDigest> output_digests(const BidsOutputs& out, const BidsOutputs& held, const std::string& out_root,
                                       const std::vector<FileDigest>& written) {
    std::vector<FileDigest> digests;
    const std::vector<std::string> names = out.all(), files = held.all();
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& f = files[i];
        if (f == held.sidecar) continue;
        const auto w = std::find_if(written.begin(), written.end(), [&](const FileDigest& d) { return d.path == f; });
        if (w == written.end()) throw std::logic_error("output not written: " + names[i]);
        digests.push_back({relative_to(names[i], out_root), w->sha256});
    }
    return digests;
}

// The first output (relative to the output folder) that is not the
// regular file its sidecar recorded, or nothing: an output emptied,
// replaced or planted since then makes the image one to redo. Never opens
// anything but a regular file (a pipe would never end).
std::optional<std::string> changed_output(const BidsOutputs& out, const std::string& out_root,
                                          const SidecarRecord& record) {
    for (const std::string& f : out.all()) {
        if (f == out.sidecar) continue;
        const std::string rel = relative_to(f, out_root);
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(f, ec))) return rel;
        // The sidecar holds the name as JSON can: bytes that are not UTF-8
        // read back as U+FFFD.
        const std::string as_recorded = utf8_replacing_invalid(rel);
        const auto recorded = std::find_if(record.outputs.begin(), record.outputs.end(),
                                           [&](const FileDigest& d) { return d.path == as_recorded; });
        if (recorded == record.outputs.end()) return rel;
        try {
            if (sha256_file_hex(f) != recorded->sha256) return rel;
        } catch (const std::exception&) {
            return rel;  // unreadable: redone, and the rewrite says why if it still is
        }
    }
    return std::nullopt;
}

bool outputs_as_recorded(const BidsOutputs& out, const std::string& out_root, const SidecarRecord& record) {
    return !changed_output(out, out_root, record);
}

// Done with these settings: the sidecar records this run's digest and its
// outputs are still what it recorded.
bool done_as_recorded(const BidsOutputs& out, const std::string& out_root, const std::string& digest) {
    const std::optional<SidecarRecord> record = read_sidecar_record(out.sidecar);
    return record && record->settings_sha256 == digest && outputs_as_recorded(out, out_root, *record);
}

// What an image this run segmented left, kept so that the study table is
// made without reading it back.
struct FinishedImage {
    std::string row;      // its row file
    std::string sidecar;  // its sidecar
};

struct Run {
    const StudyRequest& req;
    Opts opts;  // req.opts with the spacing the models declare
    std::vector<ClassInfo> legend;
    // Read once, before the first image: every image is segmented with
    // these bytes, and their digests are what the sidecars record.
    ModelSet model_set;
    std::vector<FileDigest> models;
    double bias_mm = 0.0;  // with --bias-corrected: the scale of the models' bias field
};

// Returns the image's row of the study table and its sidecar as written. Every
// file is written, replaced and removed through the held folders (`anat`,
// and the figures folder below `root`, made only for a picture to put in
// it: an image that fails leaves no empty folder); before the outputs appear, and
// again before the sidecar vouches for them, the folders must still be
// where their names lead, or the image fails.
FinishedImage segment_into(const Run& run, const BidsImage& image, const BidsOutputs& out, const HeldFolder& root,
                           const HeldFolder& anat, std::optional<HeldFolder>& figures, const std::string& digest,
                           const FileDigest& input) {
    const Opts& opts = run.opts;
    const std::string started = utc_now();
    const auto t0 = std::chrono::steady_clock::now();
    BidsOutputs held = reached(out, anat);
    PartialOutputs partial(held.all());
    std::error_code ec;
    // An older sidecar would vouch for files this run is replacing.
    fs::remove(held.sidecar, ec);

    // With --tpm the dseg holds the same labels as without, and the
    // volumes count them: the maps only add the probseg files and the
    // summed probabilities.
    SegmentTargets targets;
    targets.labels = held.dseg;
    targets.class_maps = held.probseg;
    targets.mask = held.mask;
    targets.corrected = held.preproc;
    // The image and its labels come back on the canonical grid, so the
    // picture and the measures need no orientation of their own and no
    // file is read again.
    NiftiSegmentation done =
        segment_nifti(image.path, run.model_set, opts, run.req.volume, /*keep_canonical=*/true);
    // The networks' run is long; a link swapped in meanwhile is found here.
    anat.require_in_place();
    std::vector<FileDigest> written;
    write_segment_outputs(done, targets, opts, &written);
    // The maps are the largest part of the result; the picture needs only
    // the canonical image and labels.
    done.file.reset();
    std::vector<uint8_t>().swap(done.tpm_labels);
    std::vector<float>().swap(done.corrected);
    const Volume& anatomy = done.canonical_image;
    const std::vector<uint8_t>& labels = done.canonical_labels;

    StudyRow row;
    row.participant = image.participant;
    row.session = image.session;
    row.image = image.relative;
    row.picture = out.picture_relative;
    row.ml = done.label_ml;
    row.prob_ml = done.prob_ml;
    assess(row, run.legend,
           measure_labels(anatomy, labels, done.canonical_spacing, done.canonical_voxel_ml, run.legend));
    char title[256];
    std::snprintf(title, sizeof title, "%s   brain %.0f ml%s", image.stem.c_str(), row.brain_ml,
                  row.flags.empty() ? "" : "   FLAGGED");
    const std::vector<uint8_t> png = encode_png(render_qc(anatomy, labels, done.canonical_spacing, run.legend, title));
    figures.emplace(root.below(fs::path(out.picture_relative).parent_path().string()));
    held.picture = figures->reach(file_name(out.picture));
    partial.add(held.picture);
    written.push_back({held.picture, write_bytes(held.picture, png.data(), png.size())});
    const std::string row_text = study_tsv({row}, run.legend);
    written.push_back({held.row, write_text(held.row, row_text)});

    Provenance p;
    p.models = run.models;
    p.input = input;
    p.source = "bids:raw:" + image.relative;
    p.volume = run.req.volume;
    p.started_utc = started;
    p.duration_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    p.settings_sha256 = digest;
    p.tile = done.tile;
    if (!held.preproc_sidecar.empty())
        written.push_back({held.preproc_sidecar,
                           write_text(held.preproc_sidecar, preproc_sidecar_json(p, done.stripped, run.bias_mm))});
    p.outputs = output_digests(out, held, run.req.out, written);
    const std::string sidecar = sidecar_json(opts, p);
    anat.require_in_place();
    write_text(held.sidecar, sidecar);
    partial.keep();
    for (const std::string& note : row.notes)
        log_warn("%s flagged: %s", printable(image.relative).c_str(), note.c_str());
    return {row_text, sidecar};
}

FinishedImage segment_image(const Run& run, const BidsImage& image, const BidsOutputs& out, const HeldFolder& root,
                            const HeldFolder& anat, const std::string& digest, const FileDigest& input) {
    std::optional<HeldFolder> figures;
    try {
        return segment_into(run, image, out, root, anat, figures, digest, input);
    } catch (const std::exception& e) {
        // The sentence names the files as the user knows them.
        const std::string text = anat.shown_text(e.what());
        throw std::runtime_error(figures ? figures->shown_text(text) : text);
    }
}

// Kept as the image's row, under its lock, so that the failure stays in
// the table of later runs (a cluster's report step among them) until the
// image is segmented. Its missing sidecar keeps the image one to redo.
void record_failure(const BidsOutputs& out, const HeldFolder& anat, const BidsImage& image,
                    const std::vector<ClassInfo>& legend, const std::string& error) {
    try {
        const StudyRow row = failed_row(image.participant, image.session, image.relative, printable(error));
        write_text(anat.reach(file_name(out.row)), study_tsv({row}, legend));
    } catch (const std::exception& e) {
        log_warn("%s: failure not recorded: %s", printable(out.row).c_str(),
                 printable(anat.shown_text(e.what())).c_str());
    }
}

// What made an image's labels, as its sidecar says: images made with other
// models or at another voxel size do not measure alike, and one table of
// them compares what cannot be compared.
struct Maker {
    std::string key;    // equal for equal makers
    std::string shown;  // "models 1a2264577b87, spacing 3 mm"
};

Maker maker_of(const SidecarRecord& record) {
    Maker m;
    std::string models;
    for (const std::string& sha : record.model_sha256) {
        m.key += sha + ",";
        models += (models.empty() ? "" : " ") + sha.substr(0, 12);
    }
    m.key += " " + record.spacing;
    m.shown = "models " + (models.empty() ? std::string("unrecorded") : models) + ", spacing " +
              (record.spacing.empty() ? std::string("unrecorded") : record.spacing + " mm");
    return m;
}

// Flags "other_settings" on the rows made otherwise than most rows of the
// table (`makers` parallel to `rows`, empty for a row without results),
// and says so once. Ties go to the maker of the first row.
void flag_mixed_makers(std::vector<StudyRow>& rows, const std::vector<Maker>& makers, const std::string& table) {
    std::vector<std::pair<const Maker*, size_t>> counts;
    for (const Maker& m : makers) {
        if (m.key.empty()) continue;
        const auto c = std::find_if(counts.begin(), counts.end(), [&](const auto& x) { return x.first->key == m.key; });
        if (c == counts.end())
            counts.push_back({&m, 1});
        else
            ++c->second;
    }
    if (counts.size() < 2) return;
    const Maker& most = *std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->first;
    size_t flagged = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (makers[i].key.empty() || makers[i].key == most.key) continue;
        rows[i].flags.push_back("other_settings");
        rows[i].notes.push_back("made with " + makers[i].shown + ", unlike most of the table (" + most.shown +
                                "); its volumes do not compare with theirs");
        ++flagged;
    }
    log_warn("%s mixes images made with %zu different sets of models or voxel sizes; the %zu made otherwise than "
             "most (%s) are flagged other_settings",
             printable(table).c_str(), counts.size(), flagged, most.shown.c_str());
}

// The table and page of every finished image in the output folder, also
// those of earlier runs and other participants: what a cluster's last step
// needs after each image ran on its own.
// `failures`: this run's failed images (by relative path) and why, also
// those that failed before their row file could be written; `finished_rows`:
// the row files and sidecars this run wrote for its images, by relative
// path, taken as they are instead of reading them back; `verified`: the
// images this run found done as their sidecars recorded. Every other
// finished image's outputs are checked against its sidecar's digests: a
// row edited by hand, or a dseg emptied or replaced, enters the table as
// failed, never with its numbers. Returns false
// when the table or page could not be written; `failed_rows` receives the
// number of failed images the table holds (this run's and earlier ones).
bool write_report(const StudyRequest& req, const HeldFolder& root, const std::vector<ClassInfo>& legend,
                  bool warn_flags, size_t& failed_rows, const std::map<std::string, std::string>& failures = {},
                  const std::map<std::string, FinishedImage>& finished_rows = {},
                  const std::set<std::string>& verified = {}) {
    const std::string header = study_header(legend);
    const std::string table = (fs::path(req.out) / kTable).string();
    std::vector<StudyRow> rows;
    std::vector<Maker> makers;  // parallel to rows
    size_t other_settings = 0;
    for (const BidsImage& image : find_bids_images(req.dataset, {}, {}).images) {
        BidsOutputs out = bids_outputs(image, req.out, legend, req.opts.tpm, req.opts.bias_corrected);
        const auto failure = failures.find(image.relative);
        if (failure != failures.end()) {
            rows.push_back(failed_row(image.participant, image.session, image.relative, failure->second));
            makers.emplace_back();
            continue;
        }
        std::error_code ec;
        if (!fs::exists(out.row, ec)) continue;
        // A row file without its sidecar is either a failure's record or
        // what is left of an image being written.
        const bool finished = fs::exists(out.sidecar, ec);
        try {
            const auto kept = finished_rows.find(image.relative);
            const bool this_run = kept != finished_rows.end();
            std::optional<SidecarRecord> record;
            if (finished) {
                record = this_run ? parse_sidecar_record(kept->second.sidecar) : read_sidecar_record(out.sidecar);
                // A bias-corrected image its sidecar vouches for is checked
                // too, whether or not this run asks for one.
                if (record && out.preproc.empty()) {
                    const BidsOutputs with = bids_outputs(image, req.out, legend, req.opts.tpm, true);
                    const std::string rel = utf8_replacing_invalid(relative_to(with.preproc, req.out));
                    if (std::any_of(record->outputs.begin(), record->outputs.end(),
                                    [&](const FileDigest& d) { return d.path == rel; }))
                        out = with;
                }
                std::string doubt;
                if (!record)
                    doubt = "its sidecar " + relative_to(out.sidecar, req.out) + " is not a record korvane-seg wrote";
                else if (!this_run && !verified.count(image.relative))
                    if (const auto changed = changed_output(out, req.out, *record))
                        doubt = *changed + " is not what its sidecar recorded (edited, emptied or replaced since)";
                if (!doubt.empty()) {
                    const std::string error = doubt + "; segment it again";
                    if (!warn_flags)
                        log_warn("%s failed: %s", printable(image.relative).c_str(), printable(error).c_str());
                    rows.push_back(failed_row(image.participant, image.session, image.relative, error));
                    makers.emplace_back();
                    continue;
                }
            }
            const StudyTable t = parse_study_tsv(this_run ? kept->second.row : read_text(out.row));
            if (t.header != header) {
                ++other_settings;
                continue;
            }
            // The table's text fields turn tabs and newlines into spaces;
            // the page links the picture by its real name.
            for (StudyRow r : t.rows) {
                if (!finished && !r.failed()) continue;
                r.image = image.relative;
                r.picture = r.failed() ? "" : out.picture_relative;
                rows.push_back(r);
                makers.push_back(record && !r.failed() ? maker_of(*record) : Maker());
            }
        } catch (const std::exception& e) {
            log_warn("%s left out of the table: %s", printable(out.row).c_str(), printable(e.what()).c_str());
        }
    }
    if (other_settings > 0)
        log_warn("%zu images in %s were segmented with other classes and are not in the table", other_settings,
                 printable(req.out).c_str());
    flag_mixed_makers(rows, makers, table);
    size_t flagged = 0;
    size_t& failed = failed_rows;
    failed = 0;
    for (const StudyRow& r : rows) {
        if (r.failed()) {
            ++failed;
            if (warn_flags) log_warn("%s failed: %s", printable(r.image).c_str(), printable(r.error).c_str());
        }
        if (r.flags.empty()) continue;
        ++flagged;
        if (warn_flags)
            for (const std::string& note : r.notes) log_warn("%s flagged: %s", printable(r.image).c_str(), note.c_str());
    }
    std::vector<std::string> columns;
    for (const ClassInfo& c : legend) columns.push_back(c.column);
    try {
        root.require_in_place();
        write_text(root.reach(kTable), study_tsv(rows, legend));
        write_text(root.reach(kIndex),
                   qc_index_html(rows, columns, "korvane QC: " + fs::path(req.dataset).filename().string()));
        log_tag("report", "%s: %zu image%s, %zu flagged, %zu failed; index.html beside it", printable(table).c_str(),
                rows.size(), rows.size() == 1 ? "" : "s", flagged, failed);
    } catch (const std::exception& e) {
        log_warn("study table not written: %s", printable(root.shown_text(e.what())).c_str());
        return false;
    }
    return true;
}

}  // namespace

int run_bids(const StudyRequest& req) {
    set_verbose(req.opts.verbose);
    Run run{req, req.opts, class_legend(req.opts), {}, {}};
    // Each image's input checks become flags of its row and warnings that
    // name it (segment_image), not the pipeline's anonymous lines.
    run.opts.input_warnings = false;
    BidsScan scan;
    std::vector<std::string> inputs;  // every image of the dataset, picked or not
    try {
        check_output_folder(req.dataset, req.out);
        const BidsScan found = find_bids_images(req.dataset, req.participants, req.sessions);
        for (const BidsImage& image : found.images) inputs.push_back(image.path);
        scan = pick_images(found, req.dataset, req.images);
    } catch (const StudyInputError& e) {
        throw StudyInputError(printable(e.what()));
    } catch (const std::exception& e) {
        log_warn("nothing segmented: %s", printable(e.what()).c_str());
        return 1;
    }
    const std::vector<BidsImage>& images = scan.images;
    // Said first, so that a long run does not bury them; they make the
    // exit status 1 like a failed image.
    for (const BidsRefusal& r : scan.refused) log_warn("%s", printable(r.message).c_str());
    const size_t refused = scan.refused.size();
    if (images.empty() && refused == 0) {
        const bool narrowed = !req.participants.empty() || !req.sessions.empty();
        log_warn("no T1w images in %s%s (sub-*/[ses-*/]anat/sub-*_T1w.nii[.gz]); nothing to do",
                 printable(req.dataset).c_str(), narrowed ? " for the selected participants and sessions" : "");
        return 1;
    }
    if (req.report_only) {
        // A table that holds failed images is no success, however well it
        // was written: each is named above, and the status says so.
        try {
            size_t failed_rows = 0;
            const bool written =
                write_report(req, HeldFolder::open_root(req.out, false), run.legend, true, failed_rows);
            return written && refused == 0 && failed_rows == 0 ? 0 : 1;
        } catch (const std::exception& e) {
            log_warn("study table not written: %s", printable(e.what()).c_str());
            return 1;
        }
    }
    // --list and --estimate look, and write nothing.
    const bool dry_run = req.list || req.estimate;
    int64_t largest_peak = 0;
    // Held from here to the end: every file of the run is written through
    // it, whatever is put at its name meanwhile.
    std::optional<HeldFolder> root;
    try {
        run.model_set = ModelSet::read(resolve_models(req.models, run.opts));
        adopt_model_spacing(run.opts, run.model_set);
        if (run.opts.bias_corrected) {
            run.bias_mm = require_bias_field(run.model_set, run.opts.classes).bias_mm;
        }
        for (size_t m = 0; m < run.model_set.size(); ++m)
            run.models.push_back({run.model_set[m].path(), run.model_set[m].sha256()});
        if (!dry_run) {
            root.emplace(HeldFolder::open_root(req.out, true));
            try {
                write_text(root->reach("dataset_description.json"),
                           dataset_description_json("file://" + fs::absolute(req.dataset).lexically_normal().string()));
                write_text(root->reach("dseg.tsv"), legend_tsv(run.legend));
            } catch (const std::exception& e) {
                throw std::runtime_error(root->shown_text(e.what()));
            }
        }
    } catch (const std::exception& e) {
        log_warn("nothing segmented: %s", printable(e.what()).c_str());
        return 1;
    }

    // An output that is an input (linked into the output folder, or the
    // input a link to an output's place) would be replaced by its result.
    const FileSet input_files(inputs);
    size_t failed = 0, skipped = 0;
    std::map<std::string, std::string> failures;
    std::map<std::string, FinishedImage> finished_rows;  // this run's images, by relative path
    std::set<std::string> verified;  // images found done as recorded by this run
    // Images another run was writing when their turn came; done after the
    // others, waiting for that run, so that two identical runs (a job
    // started twice on a cluster) share the work and neither fails an image
    // the other finishes.
    std::vector<size_t> deferred;
    const auto process = [&](size_t i, bool wait) {
        const BidsImage& image = images[i];
        try {
            const BidsOutputs out =
                bids_outputs(image, req.out, run.legend, req.opts.tpm, req.opts.bias_corrected);
            refuse_links_below(req.out, out.all());
            for (const std::string& f : out.all()) {
                std::error_code ec;
                if (fs::exists(fs::symlink_status(f, ec)) && input_files.contains(f))
                    throw std::runtime_error("output " + f + " is an input of the dataset; refusing to overwrite it");
            }
            // The input is hashed only when it matters: listing a fresh
            // dataset of thousands of images reads none of them.
            FileDigest input{fs::absolute(image.path).lexically_normal().string(), ""};
            std::string digest;
            auto hash_input = [&] {
                input.sha256 = sha256_file_hex(image.path);
                digest = settings_digest(run.opts, run.models, input, req.volume);
            };
            std::optional<HeldFolder> anat;
            std::optional<ImageLock> lock;
            if (!dry_run) {
                anat.emplace(root->below(relative_to(out.folder, req.out)));
                lock.emplace(anat->reach(lock_name(image)), (fs::path(out.folder) / lock_name(image)).string(), image,
                             req.out, wait);
            }
            bool done = !req.force;
            std::error_code ec;
            for (const std::string& f : out.all()) done = done && fs::exists(f, ec);
            if (done) {
                hash_input();
                done = done_as_recorded(out, req.out, digest);
            }
            if (req.estimate) {
                if (!done)
                    largest_peak = std::max(largest_peak, req.estimate(image.path, printable(image.relative),
                                                                       run.model_set, run.opts));
                return;
            }
            if (req.list) {
                if (!done) std::printf("%s\n", printable(image.relative).c_str());
                return;
            }
            if (done) {
                verified.insert(image.relative);
                ++skipped;
                log_tag("skip", "%s  done with these settings (--force redoes it)", printable(image.relative).c_str());
                return;
            }
            log_tag("input", "%s  (%zu of %zu)", printable(image.relative).c_str(), i + 1, images.size());
            if (digest.empty()) hash_input();
            try {
                finished_rows[image.relative] = segment_image(run, image, out, *root, *anat, digest, input);
            } catch (const std::exception& e) {
                record_failure(out, *anat, image, run.legend, e.what());
                throw;
            }
            log_tag("saved", "%s", printable(out.dseg).c_str());
        } catch (const ImageBusy& busy) {
            log_tag("wait", "%s  another korvane-seg run (pid %s) is writing it; back to it after the other images",
                    printable(image.relative).c_str(), printable(busy.holder).c_str());
            deferred.push_back(i);
        } catch (const std::exception& e) {
            ++failed;
            failures[image.relative] = printable(e.what());
            log_warn("%s failed: %s", printable(image.relative).c_str(), printable(e.what()).c_str());
        }
    };
    for (size_t i = 0; i < images.size(); ++i) process(i, false);
    for (size_t k = 0; k < deferred.size(); ++k) process(deferred[k], true);
    if (refused > 0) log_warn("%zu files or folders of the dataset refused (see above)", refused);
    if (req.estimate && largest_peak > 0)
        std::printf("request %lldM\n", static_cast<long long>(memory_request_mib(largest_peak)));
    if (dry_run) return failed > 0 || refused > 0 ? 1 : 0;
    if (skipped > 0) log_tag("skip", "%zu of %zu images were done already", skipped, images.size());
    if (failed > 0) log_warn("%zu of %zu images failed", failed, images.size());
    bool report_ok = true;
    size_t failed_rows = 0;
    if (!req.no_report) {
        try {
            report_ok = write_report(req, *root, run.legend, false, failed_rows, failures, finished_rows, verified);
        } catch (const std::exception& e) {
            log_warn("study table not written: %s", printable(e.what()).c_str());
            report_ok = false;
        }
    }
    // Images that failed in earlier runs and were not redone by this one
    // stay failed in the table, and so in the exit status.
    if (failed_rows > failed)
        log_warn("%zu image%s of the study table failed in earlier runs (status failed in volumes.tsv); "
                 "segment %s again to clear %s",
                 failed_rows - failed, failed_rows - failed == 1 ? "" : "s",
                 failed_rows - failed == 1 ? "it" : "them", failed_rows - failed == 1 ? "it" : "them");
    return failed > 0 || refused > 0 || !report_ok || failed_rows > 0 ? 1 : 0;
}

}  // namespace korv
