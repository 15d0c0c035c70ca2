// NIfTI reader and writers against nibabel (and gzip) as oracles.
//
// Reader: for each file that make_cases.py writes with nibabel (every form:
// byte orders, NIfTI-2, pairs, chosen volumes of 4-D files), every canonical
// voxel mapped through ras_affine must land on the world point where
// nibabel puts the voxel of the same (unique) value.
// Writers: check_written.py reads the outputs with nibabel and compares them
// with the input in the file's own voxel order and space (codes, both
// forms, units, description); gzip -t checks the streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "core/nifti/nifti_io.h"
#include "tests/nifti/nifti_test_util.h"

namespace {

using namespace korv_test;
using korv::NiftiImage;

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Case {
    std::string name, path;
    int32_t datatype = 0;
    korv::Extents shape{};
    int64_t volume = 0;
};

// Generated once per process: nibabel's start-up dominates the cost.
class NibabelCases : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        const std::string cmd = std::string(KORV_PYTHON) + " " +
                                sh_quote(std::string(KORV_TEST_DIR) + "/make_cases.py") + " " +
                                sh_quote(dir_->path().string());
        ASSERT_EQ(run(cmd), 0) << cmd;
        std::ifstream list(*dir_ / "cases.txt");
        Case c;
        while (list >> c.name >> c.path >> c.datatype >> c.shape[0] >> c.shape[1] >> c.shape[2] >> c.volume)
            cases_.push_back(c);
        ASSERT_EQ(cases_.size(), 38u);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static const Case& find(const std::string& name) {
        for (const Case& c : cases_)
            if (c.name == name) return c;
        throw std::runtime_error("no case " + name);
    }
    static TempDir* dir_;
    static std::vector<Case> cases_;
};
TempDir* NibabelCases::dir_ = nullptr;
std::vector<Case> NibabelCases::cases_;

TEST_F(NibabelCases, EveryVoxelLandsWhereNibabelPutsIt) {
    for (const Case& c : cases_) {
        SCOPED_TRACE(c.name);
        const NiftiImage img = korv::load_nifti_ras(c.path, c.volume);
        EXPECT_EQ(img.datatype, c.datatype);
        EXPECT_EQ(img.orig_shape, c.shape);

        const std::vector<uint8_t> raw = read_bytes(*dir_ / (c.name + ".oracle"));
        const size_t n = raw.size() / (4 * sizeof(double));
        std::vector<double> rows(4 * n);
        std::memcpy(rows.data(), raw.data(), raw.size());
        std::map<float, size_t> by_value;
        for (size_t r = 0; r < n; ++r) by_value[static_cast<float>(rows[4 * r])] = r;
        ASSERT_EQ(by_value.size(), n) << "oracle values are not unique";
        ASSERT_EQ(img.vol.data.size(), n);

        const korv::Affine& A = img.ras_affine;
        std::vector<bool> seen(n, false);
        size_t misplaced = 0;
        for (int64_t z = 0; z < img.vol.nz; ++z)
            for (int64_t y = 0; y < img.vol.ny; ++y)
                for (int64_t x = 0; x < img.vol.nx; ++x) {
                    const float v = img.vol.data[(z * img.vol.ny + y) * img.vol.nx + x];
                    const auto it = by_value.find(v);
                    ASSERT_NE(it, by_value.end()) << "value " << v << " unknown to nibabel";
                    const size_t r = it->second;
                    EXPECT_FALSE(seen[r]);
                    seen[r] = true;
                    for (int w = 0; w < 3; ++w) {
                        const double ours = double(A[4 * w]) * x + double(A[4 * w + 1]) * y +
                                            double(A[4 * w + 2]) * z + A[4 * w + 3];
                        if (std::fabs(ours - rows[4 * r + 1 + w]) > 1e-3) ++misplaced;
                    }
                }
        EXPECT_EQ(misplaced, 0u);
    }
}

// Two gzip members holding one file read like the plain file.
TEST_F(NibabelCases, ConcatenatedGzipMembers) {
    const Case& c = find("dt_float32");
    const std::vector<uint8_t> plain = read_bytes(c.path);
    TempDir dir;
    write_bytes(dir / "a", std::vector<uint8_t>(plain.begin(), plain.begin() + 200));
    write_bytes(dir / "b", std::vector<uint8_t>(plain.begin() + 200, plain.end()));
    const std::string joined = dir / "joined.nii.gz";
    ASSERT_EQ(run("gzip -c " + sh_quote(dir / "a") + " > " + sh_quote(joined) + " && gzip -c " +
                  sh_quote(dir / "b") + " >> " + sh_quote(joined)),
              0);
    EXPECT_EQ(korv::load_nifti_ras(joined).vol.data, korv::load_nifti_ras(c.path).vol.data);
}

// Real templates, whole volumes: the canonical array and affine equal
// nibabel's closest-canonical image (their affines are axis-aligned, so the
// two reorientations agree). ch2bet has only a quaternion affine;
// inia19-NeuroMaps keeps its voxels behind 32 KB of extensions.
TEST(NiftiTemplates, MatchNibabelCanonicalImage) {
    TempDir dir;
    for (const char* name : {"ch2bet.nii.gz", "inia19-NeuroMaps.nii.gz"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string("/usr/share/mricron/templates/") + name;
        if (!fs::exists(path)) GTEST_SKIP() << "mricron-data not installed";
        const std::string dump = dir / "canonical.f32";
        const std::string script =
            "import sys, nibabel as nib, numpy as np\n"
            "img = nib.as_closest_canonical(nib.load(sys.argv[1]))\n"
            "a = img.get_fdata(dtype=np.float32)\n"
            "np.ascontiguousarray(a.transpose(2, 1, 0)).astype('<f4').tofile(sys.argv[2])\n"
            "print(' '.join(repr(float(v)) for v in img.affine.reshape(-1)))\n"
            "print(*a.shape)\n";
        const std::string cmd = std::string(KORV_PYTHON) + " -c " + sh_quote(script) + " " +
                                sh_quote(path) + " " + sh_quote(dump);
        FILE* pipe = popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, pipe)) out += buf;
        ASSERT_EQ(pclose(pipe), 0) << out;
        std::istringstream lines(out);
        double affine[16];
        int64_t shape[3];
        for (double& v : affine) lines >> v;
        for (int64_t& v : shape) lines >> v;

        const NiftiImage img = korv::load_nifti_ras(path);
        EXPECT_EQ(img.vol.nx, shape[0]);
        EXPECT_EQ(img.vol.ny, shape[1]);
        EXPECT_EQ(img.vol.nz, shape[2]);
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(img.ras_affine[i], affine[i], 1e-3) << i;
        const std::vector<uint8_t> raw = read_bytes(dump);
        ASSERT_EQ(raw.size(), img.vol.data.size() * sizeof(float));
        EXPECT_EQ(std::memcmp(raw.data(), img.vol.data.data(), raw.size()), 0);
    }
}

TEST_F(NibabelCases, WritersOutputWhatNibabelReadsBack) {
    TempDir out;
    std::string args;
    std::vector<std::string> gz_outputs;
    // {case, class count, compress labels, compress probabilities}
    struct Row { const char* name; int64_t classes; bool gz_labels, gz_tpm; };
    const Row rows[] = {
        {"dt_int16", 3, true, false},         // LAS, sform
        {"permuted", 2, false, true},         // permuted axes, fractional values
        {"oblique_qform_gz", 3, true, false}, // declared affine from the quaternion
        {"qfac_neg_qform", 1, false, false},  // qfac -1
        {"both_forms", 2, false, false},      // sform wins over a different qform
        {"neither", 2, false, true},          // diag(pixdim)
        {"scaled", 2, true, true},            // values after scaling
        {"mni_space", 2, true, false},        // codes 4 and 4, units and description kept
        {"talairach_qform", 2, false, true},  // qform only, code 3
        {"be_both", 1, true, false},          // big-endian input
        {"n2_be_qform_gz", 2, false, false},  // NIfTI-2 input, written as NIfTI-1
        {"pair_img", 1, true, false},         // pair input
    };
    for (const Row& row : rows) {
        const Case& c = find(row.name);
        const NiftiImage img = korv::load_nifti_ras(c.path);
        const size_t count = img.vol.data.size();
        std::vector<uint8_t> labels(count);
        std::vector<float> tpm(count * row.classes);
        for (size_t v = 0; v < count; ++v) {
            labels[v] = label_of(img.vol.data[v]);
            for (int64_t k = 0; k < row.classes; ++k)
                tpm[k * count + v] = img.vol.data[v] + float(1000 * k);
        }
        const std::string lab = out / (c.name + "_labels.nii" + (row.gz_labels ? ".gz" : ""));
        const std::string prob = out / (c.name + "_tpm.nii" + (row.gz_tpm ? ".gz" : ""));
        korv::save_nifti_labels(lab, img, labels.data());
        korv::save_nifti_tpm(prob, img, tpm.data(), row.classes);
        args += " " + sh_quote(c.path) + " " + sh_quote(lab) + " labels";
        args += " " + sh_quote(c.path) + " " + sh_quote(prob) + " tpm:" + std::to_string(row.classes);
        if (row.gz_labels) gz_outputs.push_back(lab);
        if (row.gz_tpm) gz_outputs.push_back(prob);
    }

    // A probability map of several compressor chunks (4 MiB each), which
    // the reader decodes in parallel again.
    const float kOblique[12] = {0.9f, -0.3f, 0, 5, 0.3f, 0.9f, 0, -7, 0, 0, 1.1f, 9};
    const std::string big_in = out / "big_in.nii";
    write_bytes(big_in, make_int16_file(96, 80, 64, kOblique));
    const NiftiImage big = korv::load_nifti_ras(big_in);
    const int64_t big_classes = 5;
    const size_t big_count = big.vol.data.size();
    std::vector<float> big_tpm(big_count * big_classes);
    for (int64_t k = 0; k < big_classes; ++k)
        for (size_t v = 0; v < big_count; ++v)
            big_tpm[k * big_count + v] = big.vol.data[v] + float(1000 * k);
    const std::string big_out = out / "big_tpm.nii.gz";
    korv::save_nifti_tpm(big_out, big, big_tpm.data(), big_classes);
    args += " " + sh_quote(big_in) + " " + sh_quote(big_out) + " tpm:5";
    // The same uncompressed: written in pieces, none of them a whole file.
    const std::string big_plain = out / "big_tpm.nii";
    korv::save_nifti_tpm(big_plain, big, big_tpm.data(), big_classes);
    args += " " + sh_quote(big_in) + " " + sh_quote(big_plain) + " tpm:5";
    // Its header alone, from the first part of the stream.
    const korv::NiftiFile big_header = korv::read_nifti_header(big_out);
    EXPECT_EQ(big_header.dims, (std::vector<int64_t>{96, 80, 64, 5}));
    EXPECT_EQ(big_header.volumes, 5);
    EXPECT_TRUE(big_header.voxels.empty());
    gz_outputs.push_back(big_out);

    const std::string cmd = std::string(KORV_PYTHON) + " " +
                            sh_quote(std::string(KORV_TEST_DIR) + "/check_written.py") + args;
    EXPECT_EQ(run(cmd), 0) << "nibabel disagrees (lines above)";
    for (const std::string& gz : gz_outputs)
        EXPECT_EQ(run("gzip -t " + sh_quote(gz)), 0) << gz;
}

}  // namespace
