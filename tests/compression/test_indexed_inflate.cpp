// gzip members whose header indexes their chunks: other readers (the system
// zlib) see an ordinary member, the library decodes the chunks in place, and
// an index that does not match the stream changes nothing about the result
// of a decode.
#include <gtest/gtest.h>

#include "tests/compression/test_util.hpp"

using namespace ktest;

namespace {

Bytes indexed_gzip(const Bytes& data, uint64_t chunk, int level = 6) {
    z::Buffer b;
    z::Options o;
    o.level = level;
    o.chunk_size = chunk;
    o.threads = 2;
    o.coder = z::builtin;
    o.chunk_index = true;
    EXPECT_TRUE(z::compress_mt(data.data(), nullptr, data.size(), b, o, z::gzip));
    return Bytes(b.data, b.data + b.size);
}

// A member around a raw DEFLATE body, its header claiming chunks of
// `chunk` bytes with the given compressed lengths.
Bytes member_with_index(const Bytes& body, const Bytes& data, uint64_t chunk, const std::vector<uint64_t>& lengths) {
    z::Buffer b;
    z::gzip_head(b, chunk, lengths, true);
    b.append(body.data(), body.size());
    const uint32_t crc = static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
    const uint32_t isize = static_cast<uint32_t>(data.size());
    const uint8_t t[8] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24),
                          uint8_t(isize), uint8_t(isize >> 8), uint8_t(isize >> 16), uint8_t(isize >> 24)};
    b.append(t, 8);
    return Bytes(b.data, b.data + b.size);
}

struct Decoded {
    bool ok = false;
    Bytes bytes;
};

Decoded decode(const Bytes& gz, int threads, z::Coder coder = z::builtin) {
    z::Buffer b;
    z::Out o;
    o.buffer = &b;
    Decoded d;
    d.ok = z::inflate_framed(gz.data(), gz.size(), o, z::gzip, threads, coder, false, nullptr, nullptr);
    z::detail::out_sync(o);
    d.bytes.assign(b.data, b.data + b.size);
    return d;
}

// Whether the member's own index carries the decode: the in-place path run
// directly, with the length the trailer gives.
bool places_in_parallel(const Bytes& gz, int threads) {
    if (gz.size() < 18 || !(gz[3] & 0x04)) return false;
    const uint64_t xlen = gz[10] | (uint64_t(gz[11]) << 8);
    z::ChunkIndex index;
    if (!z::parse_chunk_index(gz.data() + 12, xlen, index)) return false;
    const uint64_t h = 12 + xlen;
    const uint32_t isize = z::detail::load32le(gz.data() + gz.size() - 4);
    const uint64_t total = z::detail::indexed_length(index, isize);
    if (!total) return false;
    z::Buffer b;
    z::Out o;
    o.buffer = &b;
    z::detail::RunningSum sum(true);
    uint64_t end_bit = 0;
    return z::detail::inflate_indexed(gz.data() + h, gz.size() - h, index, total, o, threads, z::builtin, end_bit,
                                      sum);
}

TEST(IndexedInflate, OwnMembersReadByZlibAndPlacedInParallel) {
    struct Case {
        const char* what;
        Bytes data;
        uint64_t chunk;
        int level;
    };
    const Case cases[] = {
        {"mixed, odd chunk size", mixed(300000, 1), 9973, 6},
        {"runs, last chunk full", run_bytes(65536 * 5, 2), 65536, 6},
        {"random, stored", random_bytes(200000, 3), 30000, 0},
        {"text, level 1", text_bytes(500000, 4), 65536, 1},
    };
    for (const Case& c : cases) {
        const Bytes gz = indexed_gzip(c.data, c.chunk, c.level);
        ASSERT_TRUE(gz[3] & 0x04) << c.what;
        Bytes back;
        ASSERT_TRUE(zlib_decompress(gz, z::gzip, back)) << c.what;
        EXPECT_TRUE(back == c.data) << c.what;
        for (int t : {1, 2, 3}) {
            EXPECT_TRUE(places_in_parallel(gz, t)) << c.what << " threads " << t;
            for (z::Coder e : {z::builtin, z::system}) {
                Decoded d = decode(gz, t, e);
                EXPECT_TRUE(d.ok) << c.what << " threads " << t << " coder " << e;
                EXPECT_TRUE(d.bytes == c.data) << c.what << " threads " << t << " coder " << e;
            }
        }
    }
    // One chunk needs no index; two indexed members follow each other.
    const Bytes small = text_bytes(1000, 5);
    EXPECT_FALSE(indexed_gzip(small, 65536)[3] & 0x04);
    const Bytes a = mixed(200000, 6), b = run_bytes(150000, 7);
    Bytes two = indexed_gzip(a, 50000);
    const Bytes second = indexed_gzip(b, 40000);
    two.insert(two.end(), second.begin(), second.end());
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    Decoded d = decode(two, 2);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.bytes == both);
}

// Each row changes the index only (the gzip header has no checksum of its
// own): the in-place path refuses it and the decode still gives the data.
TEST(IndexedInflate, IndexThatDisagreesIsNotTrusted) {
    const Bytes data = mixed(400000, 11);
    const uint64_t chunk = 50000;
    z::Buffer raw;
    z::Options o;
    o.chunk_size = chunk;
    o.coder = z::builtin;
    ASSERT_TRUE(z::compress_mt(data.data(), nullptr, data.size(), raw, o, z::raw));
    const Bytes body(raw.data, raw.data + raw.size);
    // The chunks' real compressed lengths, from the library's own index.
    z::ChunkIndex own;
    const Bytes good = indexed_gzip(data, chunk);
    ASSERT_TRUE(z::parse_chunk_index(good.data() + 12, good[10] | (good[11] << 8), own));
    std::vector<uint64_t> lengths;
    for (size_t i = 1; i < own.starts.size(); ++i) lengths.push_back(own.starts[i] - own.starts[i - 1]);
    ASSERT_EQ(lengths.size(), 8u);
    ASSERT_TRUE(places_in_parallel(member_with_index(body, data, chunk, lengths), 2));

    struct Row {
        const char* what;
        uint64_t chunk;
        std::vector<uint64_t> lengths;
    };
    std::vector<Row> rows;
    rows.push_back({"chunk size one more", chunk + 1, lengths});
    rows.push_back({"chunk size one less", chunk - 1, lengths});
    rows.push_back({"chunk size beyond the data", uint64_t(0xFFFFFFFF), lengths});
    auto shifted = lengths;
    shifted[2] -= 1;
    shifted[3] += 1;
    rows.push_back({"a boundary one byte early", chunk, shifted});
    auto merged = lengths;
    merged[0] += merged[1];
    merged.erase(merged.begin() + 1);
    rows.push_back({"two chunks claimed as one", chunk, merged});
    auto missing = lengths;
    missing.pop_back();
    rows.push_back({"last chunk left out", chunk, missing});
    auto longer = lengths;
    longer.back() += 100;
    rows.push_back({"body claimed longer than the input", chunk, longer});
    for (const Row& r : rows) {
        const Bytes gz = member_with_index(body, data, r.chunk, r.lengths);
        EXPECT_FALSE(places_in_parallel(gz, 2)) << r.what;
        for (int t : {1, 2}) {
            Decoded d = decode(gz, t);
            EXPECT_TRUE(d.ok) << r.what << " threads " << t;
            EXPECT_TRUE(d.bytes == data) << r.what << " threads " << t;
        }
    }
}

// Chunks that refer back across their boundaries (zlib's sync flush keeps
// the history) cannot be decoded on their own: a correct-looking index over
// them must not make the decode fail or differ.
TEST(IndexedInflate, ChunksWithSharedHistory) {
    const Bytes data = text_bytes(400000, 12);
    const uint64_t chunk = 50000;
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes body(deflateBound(&s, data.size()) + 100000);
    s.next_out = body.data();
    s.avail_out = static_cast<uInt>(body.size());
    std::vector<uint64_t> lengths;
    uint64_t before = 0;
    for (size_t off = 0; off < data.size(); off += chunk) {
        s.next_in = const_cast<uint8_t*>(data.data() + off);
        s.avail_in = static_cast<uInt>(std::min<size_t>(chunk, data.size() - off));
        deflate(&s, Z_SYNC_FLUSH);
        lengths.push_back(s.total_out - before);
        before = s.total_out;
    }
    s.avail_in = 0;
    deflate(&s, Z_FINISH);  // a final block of its own; the index does not cover it exactly
    body.resize(s.total_out);
    deflateEnd(&s);
    const Bytes gz = member_with_index(body, data, chunk, lengths);
    EXPECT_FALSE(places_in_parallel(gz, 2));
    for (int t : {1, 2}) {
        Decoded d = decode(gz, t);
        EXPECT_TRUE(d.ok) << t;
        EXPECT_TRUE(d.bytes == data) << t;
    }
}

// Damage in a chunk or a wrong trailer fails the decode as it fails zlib's.
TEST(IndexedInflate, CorruptMembersFail) {
    const Bytes data = mixed(400000, 13);
    const Bytes gz = indexed_gzip(data, 50000);
    Bytes damaged = gz;
    damaged[damaged.size() * 2 / 3] ^= 0x5A;
    Bytes wrong_crc = gz;
    wrong_crc[wrong_crc.size() - 8] ^= 1;
    Bytes wrong_length = gz;
    wrong_length[wrong_length.size() - 4] ^= 1;
    for (const Bytes* bad : {&damaged, &wrong_crc, &wrong_length}) {
        Bytes ignored;
        const bool zlib_ok = zlib_decompress(*bad, z::gzip, ignored);
        for (int t : {1, 2}) EXPECT_EQ(decode(*bad, t).ok, zlib_ok) << t;
    }
    EXPECT_FALSE(decode(wrong_crc, 2).ok);
    EXPECT_FALSE(decode(wrong_length, 2).ok);
}

}  // namespace
