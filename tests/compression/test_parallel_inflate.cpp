// Speculative parallel decoding: the library's own multi-chunk streams,
// streams whose sync-flush markers are crossed by back-references, and
// marker bytes that occur inside compressed data by chance must all decode
// to exactly what a sequential decode gives, with the same end bit.
#include <gtest/gtest.h>

#include "tests/compression/test_util.hpp"

using namespace ktest;

namespace {

// Small thresholds put small inputs through the parallel path: splitting
// from 0 bytes on, one candidate region per `region` bytes. The checksum the
// decode builds from its pieces (continued on the front worker and in the
// sequential steps, joined for segments decoded elsewhere) must be zlib's
// checksum of the whole output, CRC-32 and Adler-32 alike.
void expect_same_as_sequential(const Bytes& raw_stream, const Bytes& want, const std::string& what,
                               uint64_t min_parallel, uint64_t region) {
    const uint32_t want_crc = static_cast<uint32_t>(crc32_z(0, want.data(), want.size()));
    const uint32_t want_adler = static_cast<uint32_t>(adler32_z(1, want.data(), want.size()));
    for (z::Coder e : {z::builtin, z::system}) {
        BodyResult seq = body_decode(raw_stream, 1, e);
        ASSERT_TRUE(seq.ok) << what;
        ASSERT_TRUE(seq.bytes == want) << what;
        ASSERT_EQ(seq.sum, want_crc) << what;
        for (int t : {2, 3, 8}) {
            const bool crc = t != 3;
            BodyResult par = body_decode(raw_stream, t, e, min_parallel, region, crc);
            ASSERT_TRUE(par.ok) << what << " threads " << t << " coder " << e;
            ASSERT_EQ(par.bytes.size(), want.size()) << what << " threads " << t;
            ASSERT_TRUE(par.bytes == want) << what << " threads " << t << " coder " << e;
            ASSERT_EQ(par.end_bit, seq.end_bit) << what << " threads " << t;
            ASSERT_EQ(par.sum, crc ? want_crc : want_adler) << what << " threads " << t << " coder " << e;
        }
    }
}

TEST(ParallelInflate, OwnChunkedStreamsSmallScale) {
    Bytes data = mixed(kSanitized ? 400000 : 2000000, 1);
    for (int level : {0, 1, 6}) {
        Bytes s = lib_compress(data, level, z::raw, 2, z::builtin, 65536);
        ASSERT_FALSE(s.empty());
        expect_same_as_sequential(s, data, "own stream level " + std::to_string(level), 0, 8192);
    }
}

TEST(ParallelInflate, OwnChunkedStreamFullScale) {
    // Above the real 4 MiB threshold with the real region size: random
    // bytes keep the compressed stream large.
    if (kSanitized) GTEST_SKIP() << "large input; covered at small scale";
    Bytes data = random_bytes(5u << 20, 3);
    Bytes t = text_bytes(3u << 20, 4);
    data.insert(data.end(), t.begin(), t.end());
    for (z::Format f : {z::zlib, z::gzip, z::raw}) {
        Bytes s = lib_compress(data, 6, f, 2, z::builtin);
        ASSERT_GT(s.size(), 4u << 20);
        for (int threads : {1, 2}) {
            for (z::Coder e : {z::builtin, z::system}) {
                Decoded d = lib_decode(s, f, threads, e);
                ASSERT_TRUE(d.ok) << f << " " << threads << " " << e;
                ASSERT_TRUE(d.bytes == data) << f << " " << threads << " " << e;
                ASSERT_EQ(d.consumed, s.size());
            }
        }
        if (f != z::raw) {
            // A checksum that differs in one bit fails the decode on every
            // path: the pieces' sums really are compared with the trailer.
            Bytes bad = s;
            bad[f == z::gzip ? bad.size() - 8 : bad.size() - 1] ^= 0x10;
            for (int threads : {1, 2})
                for (z::Coder e : {z::builtin, z::system})
                    EXPECT_FALSE(lib_decode(bad, f, threads, e).ok) << f << " " << threads << " " << e;
        }
        if (f == z::raw) {
            BodyResult seq = body_decode(s, 1, z::builtin), par = body_decode(s, 2, z::builtin);
            EXPECT_EQ(seq.end_bit, par.end_bit);
            EXPECT_EQ(seq.end_bit, 8 * s.size() - 6);  // the closing block 03 00 uses 10 bits
        }
    }
}

TEST(ParallelInflate, SyncFlushWithBackReferencesAcrossMarkers) {
    // zlib with a sync flush every 10,000 bytes of repetitive text: every
    // segment after the first refers back across its marker, so every
    // speculative decode fails and is redone with the real history.
    Bytes data = text_bytes(kSanitized ? 200000 : 1000000, 8);
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&s, data.size()) + 100000);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    for (size_t off = 0; off < data.size(); off += 10000) {
        size_t n = std::min<size_t>(10000, data.size() - off);
        s.next_in = data.data() + off;
        s.avail_in = static_cast<uInt>(n);
        deflate(&s, off + n == data.size() ? Z_FINISH : Z_SYNC_FLUSH);
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    expect_same_as_sequential(out, data, "sync flush", 0, 4096);
    // The same with pigz-style shared history at the real scale is covered
    // by the oracle tests; here also with regions that hold several markers.
    expect_same_as_sequential(out, data, "sync flush, wide regions", 0, 50000);
}

TEST(ParallelInflate, StrayMarkerBytesAreHarmless) {
    // Stored data full of 00 00 FF FF patterns: every candidate lies inside
    // a stored block, none is a block boundary.
    Bytes data;
    for (int i = 0; i < (kSanitized ? 20000 : 100000); ++i) {
        const uint8_t pat[] = {0x00, 0x00, 0xFF, 0xFF, static_cast<uint8_t>(i), 0x00};
        data.insert(data.end(), pat, pat + sizeof pat);
    }
    Bytes stored = zlib_compress(data, 0, z::raw);
    expect_same_as_sequential(stored, data, "markers inside stored data", 0, 4096);
    // The library's own chunks around such data: real markers and stray ones.
    Bytes own = lib_compress(data, 0, z::raw, 1, z::builtin, 70000);
    expect_same_as_sequential(own, data, "own stored chunks", 0, 4096);
    Bytes own6 = lib_compress(data, 6, z::raw, 1, z::builtin, 70000);
    expect_same_as_sequential(own6, data, "own compressed chunks", 0, 512);
}

TEST(ParallelInflate, CorruptSegmentFailsWholeStream) {
    Bytes data = mixed(kSanitized ? 300000 : 1000000, 9);
    Bytes s = lib_compress(data, 6, z::raw, 2, z::builtin, 65536);
    // Damage inside the last third: the sequential decode fails, so must the
    // parallel one.
    size_t at = s.size() * 2 / 3;
    s[at] ^= 0x5A;
    s[at + 1] ^= 0xA5;
    for (z::Coder e : {z::builtin, z::system}) {
        BodyResult seq = body_decode(s, 1, e);
        BodyResult par = body_decode(s, 2, e, 0, 8192);
        EXPECT_EQ(par.ok, seq.ok) << e;
        if (seq.ok) {
            EXPECT_TRUE(par.bytes == seq.bytes);
        }
    }
}

TEST(ParallelInflate, OutputLimitStopsParallelDecodeLikeSequential) {
    // A limit ends the decode as incomplete on both paths.
    Bytes data = mixed(400000, 10);
    Bytes s = lib_compress(data, 6, z::raw, 2, z::builtin, 32768);
    for (int threads : {1, 2}) {
        z::Buffer b;
        z::Out o;
        o.buffer = &b;
        o.limit = 100000;
        uint64_t end_bit = 0;
        bool ok = z::detail::inflate_body_with(s.data(), s.size(), o, threads, z::builtin, end_bit, 0, 4096);
        z::detail::out_sync(o);
        EXPECT_FALSE(ok) << threads;
        EXPECT_GE(b.size, 100000u) << threads;
        EXPECT_LT(b.size, data.size()) << threads;
        EXPECT_EQ(0, std::memcmp(b.data, data.data(), static_cast<size_t>(b.size))) << threads;
    }
}

}  // namespace
