// NIfTI-1 reader and writers on hand-built files: every failure message,
// header corner cases (offsets, scaling, affine fallbacks) and the writers'
// round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "compression/deflux.hpp"
#include "core/nifti/nifti_io.h"
#include "tests/nifti/nifti_test_util.h"

namespace {

using namespace korv_test;
using korv::NiftiImage;

const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
const float kLas[12] = {-2, 0, 0, 10, 0, 3, 0, 20, 0, 0, 4, 30};

// `text` repeated to `n` bytes.
std::vector<uint8_t> text_bytes(const std::string& text, size_t n) {
    std::vector<uint8_t> b;
    while (b.size() < n) b.insert(b.end(), text.begin(), text.end());
    b.resize(n);
    return b;
}

std::string load_error(const std::string& path) {
    try {
        korv::load_nifti_ras(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(NiftiReader, RejectsBadFilesWithTheirMessage) {
    TempDir dir;
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string message;  // "PATH" stands for the file's path
    };
    const std::string truncated = "NIfTI file truncated: data extends past EOF";
    const Case cases[] = {
        {"short347", [](auto& b) { b.resize(347); },
         "file too short to contain a NIfTI-1 header: PATH"},
        {"one_byte", [](auto& b) { b.resize(1); },
         "file too short to contain a NIfTI-1 header: PATH"},
        {"empty", [](auto& b) { b.clear(); }, "file too short to contain a NIfTI-1 header: PATH"},
        {"bad_magic", [](auto& b) { b[kMagic + 2] = '2'; }, "not a NIfTI-1 image (bad magic): PATH"},
        // sizeof_hdr big-endian, the rest not: dim[0] read swapped is 768
        {"big_endian_half", [](auto& b) { put<uint32_t>(b, kSizeofHdr, 0x5C010000u); },
         "NIfTI dim[0] must be at most 7 (got 768): PATH"},
        {"dim0_8", [](auto& b) { put<int16_t>(b, kDim, 8); }, "NIfTI dim[0] must be at most 7 (got 8): PATH"},
        // a NIfTI-2 size in a 400-byte file, in either byte order
        {"nifti2_short", [](auto& b) { put<int32_t>(b, kSizeofHdr, 540); },
         "file too short to contain a NIfTI-2 header: PATH"},
        {"nifti2_big_endian_short", [](auto& b) { put<uint32_t>(b, kSizeofHdr, 0x1C020000u); },
         "file too short to contain a NIfTI-2 header: PATH"},
        {"nifti2_bad_magic", [](auto& b) { put<int32_t>(b, kSizeofHdr, 540); b.resize(600); },
         "not a NIfTI-2 image (bad magic): PATH"},
        // Files that are not NIfTI at all, named for what they are.
        // Analyze 7.5 is the NIfTI-1 header without the magic
        {"analyze", [](auto& b) { std::memset(b.data() + kMagic, 0, 4); },
         "Analyze 7.5 files are not supported, only NIfTI-1 and NIfTI-2 (no NIfTI magic): PATH"},
        {"analyze_pair.hdr", [](auto& b) { std::memset(b.data() + kMagic, 0, 4); },
         "Analyze 7.5 files are not supported, only NIfTI-1 and NIfTI-2 (no NIfTI magic): PATH"},
        {"html", [](auto& b) { b = text_bytes("<!DOCTYPE html>\n<html><body>Not Found</body></html>\n", 400); },
         "not a NIfTI file: it starts with text, not a binary header: PATH"},
        {"binary", [](auto& b) { put<int32_t>(b, kSizeofHdr, 0x01020304); },
         "not a NIfTI file (header size 16909060, expected 348 or 540): PATH"},
        // the voxel half of a header/image pair, without its header
        {"pair.img", [](auto& b) { for (size_t i = 0; i < 4; ++i) b[i] = uint8_t(0x81 + i); },
         "not a NIfTI file (header size -2071756159, expected 348 or 540); a .img file holds the voxels "
         "of a .hdr/.img pair, and no .hdr file was found beside it: PATH"},
        // a pair's header whose .img is missing
        {"lonely.hdr", [](auto& b) { std::memcpy(b.data() + kMagic, "ni1", 4); b.resize(348); },
         "the voxels of the .hdr/.img pair PATH should be in " + std::string("DIR/lonely.img") +
             ", which cannot be read"},
        {"2d", [](auto& b) { put<int16_t>(b, kDim, 2); }, "NIfTI must be at least 3D: PATH"},
        {"zero_extent", [](auto& b) { put<int16_t>(b, kDim + 2, 0); },
         "NIfTI extents must be positive (dim[1..3] = 0, 3, 4): PATH"},
        {"negative_extent", [](auto& b) { put<int16_t>(b, kDim + 6, -4); },
         "NIfTI extents must be positive (dim[1..3] = 2, 3, -4): PATH"},
        {"last_byte_missing", [](auto& b) { b.pop_back(); }, truncated},
        // extents claiming 32767^3 voxels in a tiny file
        {"huge_extents", [](auto& b) { for (int d = 1; d <= 3; ++d) put<int16_t>(b, kDim + 2 * d, 32767); },
         truncated},
        {"negative_offset", [](auto& b) { put<float>(b, kVoxOffset, -4.0f); }, truncated},
        {"nan_offset", [](auto& b) { put<float>(b, kVoxOffset, std::nanf("")); }, truncated},
        {"huge_offset", [](auto& b) { put<float>(b, kVoxOffset, 1e30f); }, truncated},
        // float voxels but bitpix 16: the header's size passes, the element size does not
        {"bitpix_understated", [](auto& b) { put<int16_t>(b, kDatatype, 16); }, truncated},
        // int64 with a matching bitpix and enough bytes
        {"int64", [](auto& b) { put<int16_t>(b, kDatatype, 1024); put<int16_t>(b, kBitpix, 64);
                                b.resize(352 + 8 * 24); },
         "unsupported NIfTI datatype: 1024 (int64)"},
        {"complex", [](auto& b) { put<int16_t>(b, kDatatype, 32); put<int16_t>(b, kBitpix, 64);
                                  b.resize(352 + 8 * 24); },
         "unsupported NIfTI datatype: 32 (complex64)"},
        {"rgb", [](auto& b) { put<int16_t>(b, kDatatype, 128); put<int16_t>(b, kBitpix, 24); b.resize(352 + 3 * 24); },
         "unsupported NIfTI datatype: 128 (RGB24 colour)"},
        // The affine in use must map voxels to space; which one is in use
        // follows sform_code, then qform_code, whatever the other holds.
        {"pixdim_zero", [](auto& b) { put<int16_t>(b, kSformCode, 0); put<float>(b, kPixdim + 8, 0.0f); },
         "NIfTI affine is singular (pixdim[2] = 0, and neither sform nor qform is set): PATH"},
        {"pixdim_nan", [](auto& b) { put<int16_t>(b, kSformCode, 0); put<float>(b, kPixdim + 12, std::nanf("")); },
         "NIfTI pixdim holds a non-finite value (pixdim[1..3] = 1, 1, nan, and neither sform nor qform "
         "is set): PATH"},
        {"sform_nan", [](auto& b) { put<float>(b, kSrow + 4 * 5, std::nanf("")); },
         "NIfTI sform holds a non-finite value: PATH"},
        {"sform_inf_offset", [](auto& b) { put<float>(b, kSrow + 4 * 3, INFINITY); },
         "NIfTI sform holds a non-finite value: PATH"},
        {"sform_zero", [](auto& b) { for (int i = 0; i < 12; ++i) put<float>(b, kSrow + 4 * i, 0.0f); },
         "NIfTI sform is singular (its column for voxel axis i is zero): PATH"},
        {"sform_zero_column_k", [](auto& b) { put<float>(b, kSrow + 4 * 10, 0.0f); },
         "NIfTI sform is singular (its column for voxel axis k is zero): PATH"},
        // column j = 2 * column i
        {"sform_dependent", [](auto& b) { put<float>(b, kSrow + 4 * 1, 2.0f); put<float>(b, kSrow + 4 * 5, 0.0f); },
         "NIfTI sform is singular (its columns are linearly dependent): PATH"},
        // the sform is used even where a sound qform is set
        {"sform_nan_qform_sound", [](auto& b) { put<int16_t>(b, kQformCode, 1); put<float>(b, kSrow, std::nanf("")); },
         "NIfTI sform holds a non-finite value: PATH"},
        {"qform_nan", [](auto& b) { put<int16_t>(b, kSformCode, 0); put<int16_t>(b, kQformCode, 1);
                                    put<float>(b, kQuatern + 4, std::nanf("")); },
         "NIfTI qform holds a non-finite value (quatern_b/c/d, qoffset_x/y/z or pixdim[1..3]): PATH"},
        {"qform_inf_offset", [](auto& b) { put<int16_t>(b, kSformCode, 0); put<int16_t>(b, kQformCode, 1);
                                           put<float>(b, kQoffset + 8, -INFINITY); },
         "NIfTI qform holds a non-finite value (quatern_b/c/d, qoffset_x/y/z or pixdim[1..3]): PATH"},
        {"qform_inf_pixdim", [](auto& b) { put<int16_t>(b, kSformCode, 0); put<int16_t>(b, kQformCode, 1);
                                           put<float>(b, kPixdim + 4, INFINITY); },
         "NIfTI qform holds a non-finite value (quatern_b/c/d, qoffset_x/y/z or pixdim[1..3]): PATH"},
        // a header fault is named before any check of the data
        {"pixdim_zero_and_truncated", [](auto& b) { put<int16_t>(b, kSformCode, 0);
                                                    put<float>(b, kPixdim + 4, 0.0f); b.resize(360); },
         "NIfTI affine is singular (pixdim[1] = 0, and neither sform nor qform is set): PATH"},
        {"corrupt_gzip", [](auto& b) { b = {0x1F, 0x8B, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                           11, 12, 13, 14, 15, 16, 17, 18}; },
         "gzip decode failed (corrupt stream)"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = make_int16_file(2, 3, 4, kIdentity);
        c.edit(bytes);
        const std::string name = c.name;
        const std::string path = dir / (name.find('.') == std::string::npos ? name + ".nii" : name);
        write_bytes(path, bytes);
        std::string want = c.message;
        if (const size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
        if (const size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, dir.path().string());
        EXPECT_EQ(load_error(path), want) << c.name;
    }
    const std::string missing = dir / "missing.nii";
    EXPECT_EQ(load_error(missing), "failed to open file: " + missing);
    EXPECT_EQ(load_error(dir.path().string()), "failed to read file: " + dir.path().string());
}

std::string load_error_of_volume(const std::string& path, int64_t volume) {
    try {
        korv::load_nifti_ras(path, volume);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Canonical voxel values of a file read back, as a flat vector.
std::vector<float> values_of(const std::string& path) { return korv::load_nifti_ras(path).vol.data; }

TEST(NiftiReader, HeaderCornerCases) {
    TempDir dir;
    const std::vector<uint8_t> base = make_int16_file(2, 3, 4, kIdentity);
    std::vector<float> counting(24);
    for (int v = 0; v < 24; ++v) counting[v] = float(v);

    // One volume of a 4-D file reads as 3-D.
    {
        auto b = base;
        put<int16_t>(b, kDim, 4);
        write_bytes(dir / "t1.nii", b);
        EXPECT_EQ(values_of(dir / "t1.nii"), counting);
    }
    // Volumes of a 5-D file count over dim[4] and dim[5], the first fastest;
    // volume 0 is the default, the others are chosen, and one past the end
    // is refused with the count. The file ends with volume 5: a sixth would
    // be truncated, which the chosen ones need not be.
    {
        const std::vector<uint8_t> big = make_int16_file(2, 3, 24, kIdentity);  // 6 volumes of 24
        auto b = base;
        b.resize(352);
        b.insert(b.end(), big.begin() + 352, big.end());
        put<int16_t>(b, kDim, 5);
        put<int16_t>(b, kDim + 8, 3);
        put<int16_t>(b, kDim + 10, 2);
        const std::string path = dir / "t6.nii";
        write_bytes(path, b);
        const NiftiImage first = korv::load_nifti_ras(path);
        EXPECT_EQ(first.vol.data, counting);
        EXPECT_EQ(first.volumes, 6);
        EXPECT_EQ(first.volume, 0);
        for (int64_t v : {1, 5}) {
            std::vector<float> want(24);
            for (int i = 0; i < 24; ++i) want[i] = float(24 * v + i);
            EXPECT_EQ(korv::load_nifti_ras(path, v).vol.data, want) << v;
        }
        for (int64_t v : {6, -1}) {
            try {
                korv::load_nifti_ras(path, v);
                ADD_FAILURE() << "no error for volume " << v;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "NIfTI volume " + std::to_string(v) +
                                                     " does not exist: the file has 6 volumes (0 to 5): " + path);
            }
        }
        b.resize(b.size() - 1);
        write_bytes(path, b);
        EXPECT_EQ(korv::load_nifti_ras(path, 4).vol.data[0], 96.0f);
        EXPECT_EQ(load_error_of_volume(path, 5), "NIfTI file truncated: data extends past EOF");
    }
    // Data offsets: 0 means 352, fractions are cut, an odd offset leaves the
    // voxels misaligned in memory.
    for (float offset : {0.0f, 352.9f, 353.0f}) {
        auto b = base;
        put<float>(b, kVoxOffset, offset);
        if (offset >= 353.0f) b.insert(b.begin() + 352, 0xEE);
        write_bytes(dir / "off.nii", b);
        EXPECT_EQ(values_of(dir / "off.nii"), counting) << offset;
    }
    // Scaling: {slope, inter, value that the stored 3 becomes}.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float scaling[][3] = {
        {2, 1, 7},     // ordinary
        {0, 5, 3},     // slope 0: no scaling, whatever the intercept
        {nan, 5, 3},   // NaN slope (common writers' "no scaling"): not NaN voxels
        {inf, 0, 3},   // another non-finite slope
        {1, 0, 3},     // the identity pair
        {1, 3, 6},     // intercept alone applies
    };
    for (const auto& s : scaling) {
        auto b = base;
        put<float>(b, kSclSlope, s[0]);
        put<float>(b, kSclInter, s[1]);
        write_bytes(dir / "scl.nii", b);
        EXPECT_EQ(values_of(dir / "scl.nii")[3], s[2]) << s[0] << " " << s[1];
    }
    // Neither form: diag(pixdim) as stored, zero translation; a negative
    // pixdim stays negative. Broken srow values are not looked at while
    // sform_code is 0.
    {
        auto b = base;
        put<int16_t>(b, kSformCode, 0);
        const float pixdim[3] = {-1, 2, 3};
        for (int a = 0; a < 3; ++a) put<float>(b, kPixdim + 4 * (a + 1), pixdim[a]);
        for (int i = 0; i < 12; ++i) put<float>(b, kSrow + 4 * i, std::nanf(""));
        write_bytes(dir / "none.nii", b);
        const NiftiImage img = korv::load_nifti_ras(dir / "none.nii");
        const korv::Affine want = {-1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1};
        EXPECT_EQ(img.affine, want);
        EXPECT_EQ(img.spacing[0], 1.0f);
        EXPECT_EQ(img.spacing[1], 2.0f);
    }
    // The qform in use: a zero pixdim counts as 1 there, and a NaN sform
    // with sform_code 0 is ignored.
    {
        auto b = base;
        put<int16_t>(b, kSformCode, 0);
        put<int16_t>(b, kQformCode, 1);
        put<float>(b, kPixdim + 4, 0.0f);
        for (int i = 0; i < 12; ++i) put<float>(b, kSrow + 4 * i, std::nanf(""));
        write_bytes(dir / "qform_pixdim0.nii", b);
        const NiftiImage img = korv::load_nifti_ras(dir / "qform_pixdim0.nii");
        const korv::Affine want = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        EXPECT_EQ(img.affine, want);
        EXPECT_EQ(img.vol.data, counting);
    }
    // A broken qform behind a sound sform is not in use.
    {
        auto b = base;
        put<int16_t>(b, kQformCode, 1);
        put<float>(b, kQuatern, std::nanf(""));
        write_bytes(dir / "qform_unused.nii", b);
        EXPECT_EQ(values_of(dir / "qform_unused.nii"), counting);
    }
    // Plain files may carry bytes past the voxel data.
    {
        auto b = base;
        b.resize(b.size() + 5000, 0xAB);
        write_bytes(dir / "trailing.nii", b);
        EXPECT_EQ(values_of(dir / "trailing.nii"), counting);
    }
    // Quaternion (0, 0, 0) with qfac -1: diag(dx, dy, -dz), the third file
    // axis runs backwards.
    {
        auto b = base;
        put<int16_t>(b, kSformCode, 0);
        put<int16_t>(b, kQformCode, 1);
        const float pixdim[4] = {-1, 2, 3, 4};
        for (int a = 0; a < 4; ++a) put<float>(b, kPixdim + 4 * a, pixdim[a]);
        for (int a = 0; a < 3; ++a) put<float>(b, kQoffset + 4 * a, 10.0f * (a + 1));
        write_bytes(dir / "qform.nii", b);
        const NiftiImage img = korv::load_nifti_ras(dir / "qform.nii");
        const korv::Affine want = {2, 0, 0, 10, 0, 3, 0, 20, 0, 0, -4, 30, 0, 0, 0, 1};
        EXPECT_EQ(img.affine, want);
        EXPECT_EQ(img.flip, (korv::AxisMap{1, 1, -1}));
        EXPECT_EQ(img.ras_affine[11], 30.0f - 4.0f * 3.0f);
        EXPECT_EQ(img.vol.data[0], 18.0f);  // file voxel (0, 0, 3)
    }
    // "ni1" passes the magic check; the data are still read from this file.
    {
        auto b = base;
        std::memcpy(b.data() + kMagic, "ni1", 4);
        write_bytes(dir / "ni1.nii", b);
        EXPECT_EQ(values_of(dir / "ni1.nii"), counting);
    }
}

TEST(NiftiReader, RecordDescribesTheFile) {
    TempDir dir;
    write_bytes(dir / "las.nii", make_int16_file(2, 3, 4, kLas));
    const NiftiImage img = korv::load_nifti_ras(dir / "las.nii");
    EXPECT_EQ(img.orig_shape, (korv::Extents{2, 3, 4}));
    EXPECT_EQ(img.datatype, 4);
    EXPECT_EQ(img.perm, (korv::AxisMap{0, 1, 2}));
    EXPECT_EQ(img.flip, (korv::AxisMap{-1, 1, 1}));
    const korv::Affine declared = {-2, 0, 0, 10, 0, 3, 0, 20, 0, 0, 4, 30, 0, 0, 0, 1};
    const korv::Affine canonical = {2, 0, 0, 8, 0, 3, 0, 20, 0, 0, 4, 30, 0, 0, 0, 1};
    EXPECT_EQ(img.affine, declared);
    EXPECT_EQ(img.ras_affine, canonical);
    EXPECT_EQ(img.spacing, (std::array<float, 3>{2, 3, 4}));
    EXPECT_EQ(img.vol.nx, 2);
    EXPECT_EQ(img.vol.nz, 4);
    EXPECT_EQ(img.vol.data[0], 1.0f);  // file voxel (1, 0, 0) is canonical x = 0
}

TEST(NiftiWriters, RoundTripThroughAnLasFileIsExact) {
    TempDir dir;
    write_bytes(dir / "las.nii", make_int16_file(5, 6, 7, kLas));
    const NiftiImage img = korv::load_nifti_ras(dir / "las.nii");
    std::vector<uint8_t> labels(img.vol.data.size());
    for (size_t v = 0; v < labels.size(); ++v) labels[v] = label_of(img.vol.data[v] * 3.0f);
    for (const char* name : {"labels.nii", "labels.nii.gz", "labels.NII.GZ"}) {
        korv::save_nifti_labels(dir / name, img, labels.data());
        const NiftiImage back = korv::load_nifti_ras(dir / name);
        EXPECT_EQ(back.affine, img.affine) << name;
        EXPECT_EQ(back.orig_shape, img.orig_shape) << name;
        ASSERT_EQ(back.vol.data.size(), labels.size()) << name;
        for (size_t v = 0; v < labels.size(); ++v)
            ASSERT_EQ(back.vol.data[v], float(labels[v])) << name << " voxel " << v;
    }
    // Only ".gz" and ".GZ" compress.
    EXPECT_EQ(read_bytes(dir / "labels.nii.gz")[0], 0x1F);
    EXPECT_EQ(read_bytes(dir / "labels.NII.GZ")[0], 0x1F);
    korv::save_nifti_labels(dir / "labels.nii.Gz", img, labels.data());
    EXPECT_EQ(read_bytes(dir / "labels.nii.Gz"), read_bytes(dir / "labels.nii"));
}

// DEFLUX_LEVEL picks the level of a compressed file; the file must be the
// plain file's bytes compressed at that level by the built-in encoder.
TEST(NiftiWriters, DefluxLevelChoosesTheLevel) {
    struct Case {
        const char* value;  // nullptr: unset
        int level;
    };
    const Case cases[] = {
        {nullptr, 6},  // the writers' default
        {"", 6},       // empty counts as unset
        {"1", 1},
        {"9", 9},
        {"1x", 1},     // the leading number
        {"fast", 0},   // no number: level 0, stored
    };
    TempDir dir;
    std::vector<uint8_t> voxels = text_bytes("grey white csf ", 3 * 4 * 5 * 2000);
    korv::NiftiSpace space;
    unsetenv("DEFLUX_LEVEL");
    korv::save_nifti_array(dir / "plain.nii", voxels.data(), {3, 4, 5, 2000}, 2, space);
    const std::vector<uint8_t> plain = read_bytes(dir / "plain.nii");
    for (const Case& c : cases) {
        if (c.value) setenv("DEFLUX_LEVEL", c.value, 1);
        else unsetenv("DEFLUX_LEVEL");
        korv::save_nifti_array(dir / "packed.nii.gz", voxels.data(), {3, 4, 5, 2000}, 2, space);
        deflux::zlib::DeflateOptions options;
        options.level = c.level;
        options.coder = deflux::zlib::builtin;
        EXPECT_EQ(read_bytes(dir / "packed.nii.gz"), deflux::zlib::deflate(plain.data(), plain.size(), options))
            << (c.value ? c.value : "(unset)");
    }
    unsetenv("DEFLUX_LEVEL");
}

TEST(NiftiWriters, EdgesAndFailures) {
    TempDir dir;
    write_bytes(dir / "in.nii", make_int16_file(2, 3, 4, kLas));
    const NiftiImage img = korv::load_nifti_ras(dir / "in.nii");

    // No classes: the header alone, dim[4] = 0.
    korv::save_nifti_tpm(dir / "empty.nii", img, nullptr, 0);
    const std::vector<uint8_t> empty = read_bytes(dir / "empty.nii");
    ASSERT_EQ(empty.size(), 352u);
    EXPECT_EQ(get<int16_t>(empty, kDim), 4);
    EXPECT_EQ(get<int16_t>(empty, kDim + 8), 0);

    // A record made by hand carries no space: its affine becomes the sform
    // (code 2, no qform) with column lengths as pixdim. Worked example: the
    // oblique column (0.6, 0.8, 0) of a 1 mm voxel stores pixdim 1, not 0.6.
    {
        NiftiImage bare = img;
        bare.space = korv::NiftiSpace();
        bare.affine = {0.6f, -0.8f, 0, 1, 0.8f, 0.6f, 0, 2, 0, 0, 3, 4, 0, 0, 0, 1};
        std::vector<uint8_t> zeros(bare.vol.data.size(), 0);
        korv::save_nifti_labels(dir / "bare.nii", bare, zeros.data());
        const std::vector<uint8_t> h = read_bytes(dir / "bare.nii");
        EXPECT_EQ(get<int16_t>(h, kSformCode), 2);
        EXPECT_EQ(get<int16_t>(h, kQformCode), 0);
        EXPECT_EQ(get<float>(h, kPixdim), -1.0f);
        EXPECT_FLOAT_EQ(get<float>(h, kPixdim + 4), 1.0f);
        EXPECT_FLOAT_EQ(get<float>(h, kPixdim + 12), 3.0f);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(get<float>(h, kSrow + 4 * i), bare.affine[i]) << i;
    }
    // Endings a front end accepts: the gzip rule of the writers, and .nii.
    for (const char* ok : {"a.nii", "a.NII", "a.nii.gz", "a.Nii.GZ"})
        EXPECT_EQ(korv::nifti_output_problem(ok), "") << ok;
    for (const char* bad : {"a.img", "a.nii.Gz", "a.gz", "a", "a.hdr", "labels.nii.gz.tmp"})
        EXPECT_EQ(korv::nifti_output_problem(bad),
                  std::string("unknown output file type (the name must end in .nii or .nii.gz): ") + bad)
            << bad;

    // Any array in file order: a 5-D int8 array reads back volume by volume
    // (volumes over dims 4 and 5, the first fastest), with the space given.
    {
        std::vector<int8_t> five(2 * 3 * 4 * 2 * 3);
        for (size_t v = 0; v < five.size(); ++v) five[v] = static_cast<int8_t>(int(v) - 70);
        korv::NiftiSpace space = img.space;
        space.descrip = "five";
        korv::save_nifti_array(dir / "five.nii.gz", five.data(), {2, 3, 4, 2, 3}, 256, space);
        for (int64_t volume : {0, 4}) {
            const korv::NiftiFile back = korv::read_nifti_volume(dir / "five.nii.gz", volume);
            EXPECT_EQ(back.dims, (std::vector<int64_t>{2, 3, 4, 2, 3}));
            EXPECT_EQ(back.volumes, 6);
            EXPECT_EQ(back.space.descrip, "five");
            EXPECT_EQ(back.affine, img.affine);
            ASSERT_EQ(back.voxels.size(), 24u);
            EXPECT_EQ(std::memcmp(back.voxels.data(), five.data() + 24 * volume, 24), 0) << volume;
        }
    }
    // Arrays the header cannot describe are refused before a file exists.
    const struct { std::vector<int64_t> dims; int32_t datatype; const char* message; } refused[] = {
        {{2, 32768, 1}, 2, "extent 32768 does not fit a NIfTI-1 header (0..32767)"},
        {{1, 1, 1, 1, 1, 1, 1, 1}, 2, "NIfTI-1 holds 1 to 7 dimensions, not 8"},
        {{2, 2, 2}, 1024, "NIfTI datatype 1024 is not written"},
        // 32767^4 voxels: the count is bounded before it could wrap
        {{32767, 32767, 32767, 32767}, 2, "NIfTI-1 image too large to write"},
    };
    for (const auto& r : refused) {
        try {
            korv::save_nifti_array(dir / "x.nii", nullptr, r.dims, r.datatype, img.space);
            ADD_FAILURE() << "no error: " << r.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
    }

    const std::string unwritable = dir / "no/such/dir/out.nii";
    std::vector<uint8_t> labels(img.vol.data.size(), 1);
    try {
        korv::save_nifti_labels(unwritable, img, labels.data());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open file for writing: " + unwritable + ": No such file or directory");
    }

    // Records whose grids disagree would send the copy out of bounds.
    NiftiImage cropped = img;
    cropped.vol.nx -= 1;
    EXPECT_THROW(korv::save_nifti_labels(dir / "x.nii", cropped, labels.data()), std::runtime_error);
    NiftiImage bad_perm = img;
    bad_perm.perm = {0, 0, 1};
    EXPECT_THROW(korv::save_nifti_labels(dir / "x.nii", bad_perm, labels.data()), std::runtime_error);
    EXPECT_THROW(korv::save_nifti_tpm(dir / "x.nii", img, nullptr, -1), std::runtime_error);
    EXPECT_FALSE(fs::exists(dir / "x.nii"));
}

}  // namespace
