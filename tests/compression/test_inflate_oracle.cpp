// The built-in decoder and the system-zlib segment decoder against zlib's own
// inflate on a varied corpus: streams written by zlib at every level and
// strategy in the three framings, by the gzip and pigz programs, and
// corrupted streams (whatever zlib accepts must decode to the same bytes).
#include <gtest/gtest.h>

#include <random>

#include "tests/compression/test_util.hpp"

using namespace ktest;

namespace {

struct Item {
    std::string name;
    Bytes data;
};

// The lambda runs on the first call and the static vector keeps its result, so the tests share one
// corpus by const reference instead of generating it again.
const std::vector<Item>& corpus() {
    static const std::vector<Item> items = [] {
        // Upper size for the voxel item: 1 MiB when kSanitized is set, 4 MiB otherwise. Every item
        // goes through fifteen streams and four decodes of each, so its size multiplies the run
        // time.
        const size_t big = kSanitized ? (1u << 20) : (4u << 20);
        std::vector<Item> v;
        v.push_back({"empty", {}});
        v.push_back({"one byte", {0x42}});
        v.push_back({"random", random_bytes(kSanitized ? 50000 : 300000, 5)});
        v.push_back({"text", text_bytes(kSanitized ? 200000 : 1000000, 6)});
        v.push_back({"runs", run_bytes(kSanitized ? 200000 : 1000000, 7)});
        Bytes brain = brain_voxels();
        if (brain.size() > big) brain.resize(big);
        v.push_back({"brain", brain});
        v.push_back({"float map", float_map(brain_voxels(), big / 8)});
        return v;
    }();
    return items;
}

// Checks the stream against zlib before the library sees it, so a bad stream or a wrong
// expectation fails here and is not blamed on the decoder. The ASSERT macros return from this
// helper only; the calling test goes on with its next stream.
void expect_decodes(const Bytes& stream, z::Format f, const Bytes& want, const std::string& what) {
    Bytes ref;
    ASSERT_TRUE(zlib_decompress(stream, f, ref)) << what;
    ASSERT_EQ(ref, want) << what;
    struct Way {
        int threads;
        z::Coder coder;
    } ways[] = {{1, z::builtin}, {2, z::builtin}, {1, z::system}, {2, z::system}};
    for (const Way& w : ways) {
        Decoded d = lib_decode(stream, f, w.threads, w.coder);
        ASSERT_TRUE(d.ok) << what << " threads " << w.threads << " coder " << w.coder;
        // The sizes are compared first because a mismatch then prints two numbers, where the
        // comparison of the bytes below can only report false.
        ASSERT_EQ(d.bytes.size(), want.size()) << what;
        ASSERT_TRUE(d.bytes == want) << what << " threads " << w.threads << " coder " << w.coder;
        // Correct bytes are not enough: the decoder must also account for the whole input,
        // including the trailer and, for concatenated members, the last of them.
        ASSERT_EQ(d.consumed, stream.size()) << what;
    }
}

TEST(InflateOracle, SystemZlibIsThere) {
    z::detail::libz_load();
    ASSERT_TRUE(z::detail::libz().ok) << z::detail::libz().error;  // else the system coder tests prove nothing
}

TEST(InflateOracle, ZlibStreamsEveryLevelStrategyAndFraming) {
    const z::Format formats[3] = {z::zlib, z::gzip, z::raw};
    for (const Item& it : corpus()) {
        for (int level = 0; level <= 9; ++level) {
            // The framing rotates with the level instead of multiplying the runs: zlib gets levels
            // 0, 3, 6 and 9, gzip 1, 4 and 7, raw 2, 5 and 8.
            z::Format f = formats[level % 3];
            expect_decodes(zlib_compress(it.data, level, f), f, it.data, it.name + " level " + std::to_string(level));
        }
        struct S {
            int strategy, mem_level;
            const char* what;
        } strategies[] = {
            {Z_FILTERED, 8, "filtered"},
            {Z_HUFFMAN_ONLY, 8, "huffman only"},
            {Z_RLE, 8, "rle"},
            {Z_FIXED, 8, "fixed codes"},
            {Z_DEFAULT_STRATEGY, 1, "tiny blocks (memLevel 1)"},
        };
        // The count restarts for each item, so a strategy keeps its framing across the corpus:
        // filtered and fixed codes use zlib, huffman only and memLevel 1 use gzip, rle uses raw.
        int k = 0;
        for (const S& s : strategies) {
            z::Format f = formats[k++ % 3];
            expect_decodes(zlib_compress(it.data, 6, f, s.strategy, s.mem_level), f, it.data,
                           it.name + " " + s.what + " format " + std::to_string(f));
        }
    }
}

TEST(InflateOracle, GzipHeaderFieldsWrittenByZlib) {
    Bytes data = text_bytes(100000, 9);
    // The counter is a bit set: 1 adds the extra field, 2 the name, 4 the comment and 8 the header
    // CRC. Round 10, for example, writes a name and a header CRC.
    for (int fields = 0; fields < 16; ++fields) {
        z_stream s{};
        // Window bits 31 are 15 plus 16, which selects the gzip wrapper; deflateSetHeader refuses
        // a stream with another one.
        ASSERT_EQ(deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
        gz_header h{};
        std::string extra = "XYZ\x04\0abcd", name = "brain.nii", comment = "a comment";
        if (fields & 1) {
            h.extra = reinterpret_cast<Bytef*>(&extra[0]);
            h.extra_len = static_cast<uInt>(extra.size());
        }
        if (fields & 2) h.name = reinterpret_cast<Bytef*>(&name[0]);
        if (fields & 4) h.comment = reinterpret_cast<Bytef*>(&comment[0]);
        h.hcrc = (fields & 8) ? 1 : 0;
        // zlib keeps the pointer to h and reads the strings through it while deflating, so h and
        // the strings must live until deflate has returned.
        ASSERT_EQ(deflateSetHeader(&s, &h), Z_OK);
        Bytes out(deflateBound(&s, data.size()) + 200);
        s.next_in = data.data();
        s.avail_in = static_cast<uInt>(data.size());
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
        out.resize(s.total_out);
        deflateEnd(&s);
        expect_decodes(out, z::gzip, data, "gzip header fields " + std::to_string(fields));
        Decoded d = lib_decode(out, z::gzip, 1, z::builtin);
        // Without a name field the library must report an empty name, even when an extra field or
        // a comment is present.
        EXPECT_EQ(d.name, (fields & 2) ? name : std::string()) << fields;
    }
}

// Streams from the gzip and pigz programs.
TEST(InflateOracle, GzipAndPigzPrograms) {
    Bytes brain = brain_voxels();
    Bytes data = text_bytes(kSanitized ? 300000 : 1000000, 12);
    data.insert(data.end(), brain.begin(), brain.begin() + static_cast<long>(std::min<size_t>(brain.size(), kSanitized ? 1000000 : 3000000)));
    // Incompressible bytes take every stream past the 4 MiB of input at
    // which the decoder splits into parallel segments, so the split runs on
    // streams another program made.
    const Bytes noise = random_bytes(size_t(9) << 19, 13);
    data.insert(data.end(), noise.begin(), noise.end());
    const std::string src = temp_path("corpus.bin"), out = temp_path("out.gz");
    write_file(src, data);
    struct Cmd {
        std::string cmd;
        z::Format f;
        bool has_name;
        const char* what;
    } cmds[] = {
        {"gzip -c -1 '" + src + "'", z::gzip, true, "gzip -1 (with FNAME)"},
        {"gzip -c -9 '" + src + "'", z::gzip, true, "gzip -9"},
        {"gzip -c -n -6 < '" + src + "'", z::gzip, false, "gzip from stdin, no name"},
        {"pigz -c -p 2 -b 128 '" + src + "'", z::gzip, true, "pigz blocks with sync markers and shared history"},
        {"pigz -c -p 2 -i -b 128 '" + src + "'", z::gzip, true, "pigz independent blocks"},
        {"pigz -c -p 2 -C 'made by pigz' '" + src + "'", z::gzip, true, "pigz with FCOMMENT"},
        {"pigz -c -z -p 2 '" + src + "'", z::zlib, false, "pigz zlib framing"},
        {"(gzip -c -3 '" + src + "'; pigz -c -p 2 -i < '" + src + "'; gzip -c -n < '" + src + "')", z::gzip, true,
         "three concatenated members"},
    };
    for (const Cmd& c : cmds) {
        // The redirection follows the whole command, which is why the three-member entry is in
        // parentheses: the output of all three programs lands in one file.
        ASSERT_EQ(shell(c.cmd + " > '" + out + "'"), 0) << c.cmd;
        Bytes stream = read_file(out);
        // Guards the premise of the test: a stream of 4 MiB or less would not reach the parallel
        // split. The noise alone is 4718592 bytes against a limit of 4194304.
        ASSERT_GT(stream.size(), size_t(4) << 20) << c.what;
        bool three = std::string(c.what) == "three concatenated members";
        Bytes want = data;
        if (three) {
            want.insert(want.end(), data.begin(), data.end());
            want.insert(want.end(), data.begin(), data.end());
        }
        expect_decodes(stream, c.f, want, c.what);
        Decoded d = lib_decode(stream, c.f, 1, z::builtin);
        if (c.has_name) {
            // The programs store the file name without its directory. In the three-member stream
            // only the first member has a name, and the nameless ones after it must not clear it.
            EXPECT_EQ(d.name, src.substr(src.rfind('/') + 1)) << c.what;
        }
    }
    std::remove(src.c_str());
    std::remove(out.c_str());
}

// Flipped bits, truncations and overwritten bytes in raw streams: whenever
// zlib decodes the damaged stream to its end, the library must give the same
// bytes and consume the same input; when the library succeeds where zlib
// fails, zlib must have objected only to an incomplete code (which this
// decoder accepts and which the data never used).
TEST(InflateOracle, DamagedStreamsAgreeWithZlib) {
    Bytes data = text_bytes(20000, 21);
    Bytes runs = run_bytes(20000, 22);
    data.insert(data.end(), runs.begin(), runs.end());
    // Raw framing carries no checksum, so damage has to be noticed, or decoded as zlib does, by
    // the DEFLATE decoder itself.
    std::vector<Bytes> streams = {zlib_compress(data, 1, z::raw), zlib_compress(data, 6, z::raw),
                                  zlib_compress(data, 9, z::raw, Z_FIXED), zlib_compress(data, 0, z::raw),
                                  zlib_compress(data, 6, z::raw, Z_HUFFMAN_ONLY)};
    // The fixed seed gives the same damage on every run, so the round number in a failure message
    // is enough to reproduce it.
    std::mt19937 rng(2024);
    const int rounds = kSanitized ? 150 : 600;
    int zlib_ok = 0, lib_only = 0;
    for (int round = 0; round < rounds; ++round) {
        // A copy, so damage does not pile up from round to round. The five streams take turns, 120
        // rounds each out of 600.
        Bytes s = streams[static_cast<size_t>(round) % streams.size()];
        switch (rng() % 3) {
            case 0:  // flip a few bits
                for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) s[rng() % s.size()] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:  // cut short
                // The new length is between 0 and one less than the old, so at least one byte goes
                // and the stream may become empty.
                s.resize(rng() % s.size());
                break;
            default:  // overwrite a byte run near the start (headers live there)
                for (size_t k = rng() % std::min<size_t>(s.size(), 64), n = 1 + rng() % 4; n-- && k < s.size(); ++k)
                    s[k] = static_cast<uint8_t>(rng());
        }
        z_stream zs{};
        inflateInit2(&zs, -15);
        // Damage can lengthen the output, so there is room for 145536 bytes where the intact data
        // has 40000. Running out of room would end in Z_BUF_ERROR, not Z_STREAM_END.
        Bytes ref(data.size() * 2 + 65536);
        zs.next_in = s.data();
        zs.avail_in = static_cast<uInt>(s.size());
        zs.next_out = ref.data();
        zs.avail_out = static_cast<uInt>(ref.size());
        int r = inflate(&zs, Z_FINISH);
        // msg is null when zlib has no complaint to report, and a std::string must not be built
        // from null.
        std::string msg = zs.msg ? zs.msg : "";
        ref.resize(zs.total_out);
        uint64_t ref_in = zs.total_in;
        inflateEnd(&zs);
        for (z::Coder e : {z::builtin, z::system}) {
            Decoded d = lib_decode(s, z::raw, 1, e);
            if (r == Z_STREAM_END) {
                ASSERT_TRUE(d.ok) << "round " << round << " coder " << e;
                ASSERT_TRUE(d.bytes == ref) << "round " << round << " coder " << e;
                ASSERT_EQ(d.consumed, ref_in) << "round " << round;
            } else if (d.ok) {
                // A merely truncated stream leaves zlib without one of these messages, so a
                // library success on it fails here.
                ASSERT_TRUE(msg == "invalid distances set" || msg == "invalid literal/lengths set" ||
                            msg == "invalid code lengths set")
                    << "round " << round << " zlib: " << msg;
                ++lib_only;
            }
        }
        if (r == Z_STREAM_END) ++zlib_ok;
    }
    // Without one such round the comparison of bytes and consumed input above would never have
    // run.
    EXPECT_GT(zlib_ok, 0);  // some damage is harmless (e.g. inside stored data)
    (void)lib_only;
}

}  // namespace
