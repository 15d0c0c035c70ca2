// zlib, gzip and raw framing: header checks, trailers, several members,
// trailing bytes, consumed counts, the gzip file name and the front end's
// error text.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/compression/test_util.hpp"

using namespace ktest;

namespace {

const Bytes& sample() {
    static const Bytes d = text_bytes(50000, 31);
    return d;
}

Bytes gzip_named(const Bytes& data, const char* name) {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    gz_header h{};
    std::string n = name;
    h.name = reinterpret_cast<Bytef*>(&n[0]);
    deflateSetHeader(&s, &h);
    Bytes out(deflateBound(&s, data.size()) + 64);
    s.next_in = const_cast<uint8_t*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

class Framing : public ::testing::TestWithParam<z::Coder> {};

TEST_P(Framing, ZlibHeaderChecks) {
    const Bytes good = zlib_compress(sample(), 6, z::zlib);
    ASSERT_EQ(good[0], 0x78);
    ASSERT_EQ(good[1], 0x9C);
    auto with_header = [&](uint8_t cmf, uint8_t flg) {
        Bytes s = good;
        s[0] = cmf;
        s[1] = flg;
        return lib_decode(s, z::zlib, 1, GetParam()).ok;
    };
    EXPECT_TRUE(with_header(0x78, 0x9C));
    EXPECT_TRUE(with_header(0x78, 0x01));   // other level field, check bits right
    EXPECT_FALSE(with_header(0x78, 0x9D));  // check bits wrong
    EXPECT_FALSE(with_header(0x78, 0xBB));  // preset dictionary (check bits right)
    EXPECT_FALSE(with_header(0x88, 0x98));  // window field 8 (0x8898 % 31 == 0)
    EXPECT_FALSE(with_header(0x79, 0x5B));  // method 9 (0x795B % 31 == 0)
    EXPECT_FALSE(lib_decode(Bytes{0x78}, z::zlib, 1, GetParam()).ok);  // shorter than a header

    Bytes bad_adler = good;
    bad_adler.at(bad_adler.size() - 1) ^= 1;
    EXPECT_FALSE(lib_decode(bad_adler, z::zlib, 1, GetParam()).ok);
}

TEST_P(Framing, ZlibMissingTrailer) {
    const Bytes good = zlib_compress(sample(), 6, z::zlib);
    for (size_t cut : {4u, 2u}) {
        Bytes s(good.begin(), good.end() - static_cast<long>(cut));
        for (bool allow : {false, true}) {
            Decoded d = lib_decode(s.data(), s.size(), z::zlib, 1, GetParam(), allow);
            EXPECT_EQ(d.ok, allow) << cut;
            EXPECT_EQ(d.consumed, s.size()) << cut;
            EXPECT_EQ(d.bytes, sample());
        }
    }
    // Bytes after the trailer are not consumed.
    Bytes extra = good;
    extra.insert(extra.end(), {1, 2, 3});
    Decoded d = lib_decode(extra, z::zlib, 1, GetParam());
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.consumed, good.size());
}

TEST_P(Framing, GzipMembersAndTrailingBytes) {
    const Bytes a = gzip_named(sample(), "first.nii"), b = gzip_named(Bytes(1000, 'b'), "second.nii");
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    Bytes want = sample();
    want.insert(want.end(), 1000, 'b');

    Decoded d = lib_decode(both, z::gzip, 1, GetParam());
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.bytes, want);
    EXPECT_EQ(d.consumed, both.size());
    EXPECT_EQ(d.name, "first.nii");

    struct Tail {
        Bytes bytes;
        const char* what;
    } tails[] = {
        {Bytes(8, 0), "eight zero bytes"},
        {Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}, "a 'member' shorter than 18 bytes"},
        {Bytes(40, 0x55), "garbage"},
    };
    for (const Tail& t : tails) {
        Bytes s = both;
        s.insert(s.end(), t.bytes.begin(), t.bytes.end());
        Decoded e = lib_decode(s, z::gzip, 1, GetParam());
        EXPECT_TRUE(e.ok) << t.what;
        EXPECT_EQ(e.bytes, want) << t.what;
        EXPECT_EQ(e.consumed, both.size()) << t.what;
    }
}

TEST_P(Framing, GzipFailures) {
    const Bytes good = gzip_named(sample(), "x");
    auto fails = [&](const Bytes& s) { return !lib_decode(s, z::gzip, 1, GetParam()).ok; };
    auto edit = [&](size_t at, uint8_t v) {
        Bytes s = good;
        s[at] = v;
        return s;
    };
    const size_t n = good.size();
    uint32_t isize = static_cast<uint32_t>(sample().size());
    EXPECT_FALSE(fails(good));
    EXPECT_TRUE(fails(edit(0, 0x1E)));                                   // magic
    EXPECT_TRUE(fails(edit(2, 0x07)));                                   // method
    EXPECT_TRUE(fails(edit(n - 8, good[n - 8] ^ 0x01)));                 // CRC-32
    EXPECT_TRUE(fails(edit(n - 4, static_cast<uint8_t>(isize + 1))));    // ISIZE off by one
    EXPECT_TRUE(fails(edit(n - 4, static_cast<uint8_t>(isize - 1))));
    EXPECT_TRUE(fails(Bytes(good.begin(), good.end() - 1)));             // trailer cut short
    EXPECT_TRUE(fails(Bytes(good.begin(), good.begin() + 17)));          // under 18 bytes
    // A file name without its terminating zero runs to the end of the data.
    Bytes open_name = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 0xFF};
    open_name.insert(open_name.end(), 30, 'n');
    EXPECT_TRUE(fails(open_name));
    // FEXTRA longer than the data.
    Bytes long_extra = {0x1F, 0x8B, 0x08, 0x04, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    long_extra.insert(long_extra.end(), 30, 0);
    EXPECT_TRUE(fails(long_extra));
    // A second member that is damaged fails the whole stream.
    Bytes two = good;
    two.insert(two.end(), good.begin(), good.end());
    two[two.size() - 5] ^= 0x40;
    EXPECT_TRUE(fails(two));
}

TEST_P(Framing, RawConsumedIsLastByteOfFinalBlock) {
    Bytes s = zlib_compress(sample(), 6, z::raw);
    Bytes more = s;
    more.insert(more.end(), {0xAA, 0xBB});
    Decoded d = lib_decode(more, z::raw, 1, GetParam());
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.consumed, s.size());
    EXPECT_EQ(d.bytes, sample());
    // A raw stream cut short: failure, still a consumed count.
    Decoded cut = lib_decode(Bytes(s.begin(), s.begin() + static_cast<long>(s.size() / 2)), z::raw, 1, GetParam());
    EXPECT_FALSE(cut.ok);
}

INSTANTIATE_TEST_SUITE_P(Coders, Framing, ::testing::Values(z::builtin, z::system));

TEST(FrontEnd, InflateErrorTextAndResult) {
    Bytes good = zlib_compress(sample(), 6, z::gzip);
    EXPECT_EQ(z::inflate(good.data(), good.size(), {z::gzip}), sample());
    Bytes bad = good;
    bad[bad.size() - 6] ^= 1;
    try {
        z::inflate(bad.data(), bad.size(), {z::gzip});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "gzip decode failed (corrupt stream)");
    }
    EXPECT_THROW(z::inflate(good.data(), 5, {z::zlib}), std::runtime_error);
    EXPECT_THROW(z::inflate(good.data(), 5, {z::raw}), std::runtime_error);
}

// Outputs of at least 1 MiB are decoded into a region sized from the last
// gzip length field; each row is a way that field can mislead, and the
// result or the failure must be that of a decode without it.
TEST(FrontEnd, InflateLengthFieldCases) {
    Bytes big(size_t(3) << 20);
    std::mt19937 rng(7);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(rng() % 16 + (i >> 14));
    const Bytes one = zlib_compress(big, 6, z::gzip);
    const Bytes small_tail(big.begin(), big.begin() + 1000);
    auto expect_fail = [](const Bytes& in) {
        try {
            z::inflate(in.data(), in.size(), {z::gzip});
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "gzip decode failed (corrupt stream)");
        }
    };
    // one member: the field is exact
    EXPECT_EQ(z::inflate(one.data(), one.size(), {z::gzip}), big);
    {  // two large members: the field counts only the second
        Bytes two = one;
        two.insert(two.end(), one.begin(), one.end());
        Bytes want = big;
        want.insert(want.end(), big.begin(), big.end());
        EXPECT_EQ(z::inflate(two.data(), two.size(), {z::gzip}), want);
    }
    {  // a large member then a small one: the field is far too small
        Bytes two = one;
        Bytes tail = zlib_compress(small_tail, 6, z::gzip);
        two.insert(two.end(), tail.begin(), tail.end());
        Bytes want = big;
        want.insert(want.end(), small_tail.begin(), small_tail.end());
        EXPECT_EQ(z::inflate(two.data(), two.size(), {z::gzip}), want);
    }
    for (int delta : {-1, 1, 1 << 20}) {  // a length field off by delta fails
        Bytes bad = one;
        uint32_t isize = static_cast<uint32_t>(big.size()) + static_cast<uint32_t>(delta);
        for (int k = 0; k < 4; ++k) bad[bad.size() - 4 + k] = static_cast<uint8_t>(isize >> (8 * k));
        expect_fail(bad);
    }
    {  // a wrong CRC-32 with a correct length field fails
        Bytes bad = one;
        bad[bad.size() - 8] ^= 1;
        expect_fail(bad);
    }
    {  // cut inside the data: the field read from the cut end is garbage
        Bytes cut(one.begin(), one.begin() + static_cast<long>(one.size() / 2));
        expect_fail(cut);
    }
}

// Untrusted streams decode under a ceiling: the result when it fits, the
// ceiling's message when it does not, and never more memory than the
// ceiling. Streams come from the system zlib.
TEST(FrontEnd, BoundedInflate) {
    const Bytes data = text_bytes(200000, 5);
    const Bytes zeros(size_t(64) << 20, 0);  // 64 MiB of zeros: about 64 KiB packed
    const Bytes bomb = zlib_compress(zeros, 9, z::gzip);
    auto message = [](const Bytes& in, z::Format f, uint64_t max) -> std::string {
        try {
            z::inflate(in.data(), in.size(), {f, 0, max});
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    for (z::Format f : {z::gzip, z::zlib, z::raw}) {
        const Bytes packed = zlib_compress(data, 6, f);
        // exactly the ceiling, and well below it
        EXPECT_EQ(z::inflate(packed.data(), packed.size(), {f, 0, data.size()}), data);
        EXPECT_EQ(z::inflate(packed.data(), packed.size(), {f, 0, data.size() * 4}), data);
        // one byte short
        EXPECT_EQ(message(packed, f, data.size() - 1),
                  std::string(z::detail::format_name(f)) + " stream inflates to more than " +
                      std::to_string(data.size() - 1) + " bytes");
    }
    EXPECT_EQ(message(bomb, z::gzip, 4096), "gzip stream inflates to more than 4096 bytes");
    {  // a length field that claims 4 GiB changes nothing
        Bytes lying = zlib_compress(data, 6, z::gzip);
        for (int k = 0; k < 4; ++k) lying[lying.size() - 4 + k] = 0xFF;
        EXPECT_EQ(message(lying, z::gzip, data.size()), "gzip decode failed (corrupt stream)");
    }
    {  // a stream corrupt before the ceiling is reached is corrupt
        Bytes bad = zlib_compress(data, 6, z::gzip);
        bad[bad.size() - 6] ^= 1;
        EXPECT_EQ(message(bad, z::gzip, data.size()), "gzip decode failed (corrupt stream)");
    }
}

// Large inputs decode in parallel segments; into a bounded region the
// segments are bounded too. 12 MiB of packed random bytes (over the parallel
// threshold) inside a bomb that would expand to 256 MiB more.
TEST(FrontEnd, BoundedInflateParallel) {
    const Bytes noise = random_bytes(size_t(12) << 20, 9);
    Bytes input = noise;
    input.resize(input.size() + (size_t(256) << 20), 0);
    const Bytes packed = zlib_compress(input, 1, z::gzip);
    ASSERT_GT(packed.size(), size_t(4) << 20);
    try {
        z::inflate(packed.data(), packed.size(), {z::gzip, 2, noise.size()});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "gzip stream inflates to more than " + std::to_string(noise.size()) + " bytes");
    }
    const Bytes exact = zlib_compress(noise, 1, z::gzip);
    EXPECT_EQ(z::inflate(exact.data(), exact.size(), {z::gzip, 2, noise.size()}), noise);
}

TEST(FrontEnd, InflatePrefix) {
    const Bytes data = text_bytes(100000, 3);
    const Bytes packed = zlib_compress(data, 6, z::gzip);
    const Bytes head = z::inflate_prefix(packed.data(), packed.size(), z::gzip, 348);
    EXPECT_EQ(head, Bytes(data.begin(), data.begin() + 348));
    // a stream shorter than the prefix gives all it has
    const Bytes tiny(data.begin(), data.begin() + 100);
    const Bytes tiny_packed = zlib_compress(tiny, 6, z::gzip);
    EXPECT_EQ(z::inflate_prefix(tiny_packed.data(), tiny_packed.size(), z::gzip, 348), tiny);
    // a stream cut short well after the prefix still yields the prefix
    const Bytes cut(packed.begin(), packed.begin() + 2000);
    EXPECT_EQ(z::inflate_prefix(cut.data(), cut.size(), z::gzip, 348), head);
}

}  // namespace

namespace {

// The chunk index of a gzip stream the front end wrote (its header's extra field).
z::ChunkIndex index_of(const std::vector<uint8_t>& gz) {
    z::ChunkIndex index;
    if (gz.size() < 12 || !(gz[3] & 4)) return index;
    const uint64_t xlen = gz[10] | (uint64_t(gz[11]) << 8);
    if (!z::parse_chunk_index(gz.data() + 12, xlen, index)) index = z::ChunkIndex();
    return index;
}

}  // namespace

// A written file of a few megabytes (a label map) is cut into chunks of
// 1 MiB, so that more than two threads share it; large ones keep 4 MiB. The
// chunk size follows the length alone: the same bytes at every thread
// count, and zlib reads them back.
TEST(FrontEnd, WrittenChunksFollowTheLengthAlone) {
    struct Case {
        size_t bytes;
        uint64_t chunk;
    };
    for (const Case c : {Case{size_t(7) << 20, uint64_t(1) << 20}, Case{(size_t(20) << 20) + 5, uint64_t(3) << 20},
                         Case{size_t(40) << 20, uint64_t(4) << 20}}) {
        SCOPED_TRACE(c.bytes);
        const Bytes data = mixed(c.bytes, 5);
        z::DeflateOptions options;
        options.coder = z::builtin;
        options.threads = 1;
        const std::vector<uint8_t> one = z::deflate(data.data(), data.size(), options);
        options.threads = 8;
        const std::vector<uint8_t> eight = z::deflate(data.data(), data.size(), options);
        EXPECT_TRUE(one == eight);
        const z::ChunkIndex index = index_of(eight);
        EXPECT_EQ(index.chunk_size, c.chunk);
        EXPECT_EQ(index.starts.size(), (c.bytes + c.chunk - 1) / c.chunk + 1);
        Bytes back;
        ASSERT_TRUE(zlib_decompress(Bytes(eight.begin(), eight.end()), z::gzip, back));
        EXPECT_TRUE(back == data);
    }
}
