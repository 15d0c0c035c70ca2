/*
 * Computes SHA-256 over bytes that arrive in pieces of any size. update() hands whole 64-byte
 * blocks to block(), which folds them into h_, and keeps the remainder in pending_ for the next
 * call. hex_digest() sends the padding through the same path, then prints the state.
 */
#include "core/sha256.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace korv {
namespace {

const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie in 1 to 31: at 0 the left shift would be by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const uint8_t* p) {
    uint32_t w[64];
    // Words are put together big-endian from single bytes, so neither the host's byte order nor
    // the alignment of p matters.
    for (int t = 0; t < 16; ++t)
        w[t] = uint32_t(p[4 * t]) << 24 | uint32_t(p[4 * t + 1]) << 16 | uint32_t(p[4 * t + 2]) << 8 | p[4 * t + 3];
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, modulo 2^32, chains this block to those before it.
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
}

void Sha256::update(const void* data, size_t n_bytes) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    total_nbytes_ += n_bytes;
    if (pending_nbytes_ > 0) {
        const size_t take = n_bytes < 64 - pending_nbytes_ ? n_bytes : 64 - pending_nbytes_;
        std::memcpy(pending_ + pending_nbytes_, p, take);
        pending_nbytes_ += take;
        p += take;
        n_bytes -= take;
        // The input is used up here; going on would reset the count and lose the pending bytes.
        if (pending_nbytes_ < 64) return;
        block(pending_);
        pending_nbytes_ = 0;
    }
    for (; n_bytes >= 64; p += 64, n_bytes -= 64) block(p);
    std::memcpy(pending_, p, n_bytes);
    pending_nbytes_ = n_bytes;
}

std::string Sha256::hex_digest() {
    // Padding: 0x80, zeros up to 56 mod 64, then the message length in bits
    // as a big-endian 64-bit number.
    const uint64_t bits = total_nbytes_ * 8;
    uint8_t pad[72] = {0x80};
    // With 3 bytes pending, 53 of padding and 8 of length fill one block; with 60 pending, 60 and
    // 8 complete a second. The longest case, 56 pending, takes 64 + 8 = 72, the size of pad.
    const size_t pad_nbytes = (pending_nbytes_ < 56 ? 56 : 120) - pending_nbytes_;
    for (int i = 0; i < 8; ++i) pad[pad_nbytes + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // The bit length was taken earlier because this call counts the padding too. It ends on a
    // block boundary, so h_ is then final.
    update(pad, pad_nbytes + 8);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t v : h_)
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex_digest();
}

std::string sha256_file_hex(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw std::runtime_error("cannot open " + path + " to hash it");
    Sha256 h;
    std::vector<uint8_t> piece(1 << 20);
    for (;;) {
        const size_t n = std::fread(piece.data(), 1, piece.size(), f.get());
        h.update(piece.data(), n);
        // A short read means end of file or an error; ferror below tells them apart before a
        // digest is returned.
        if (n < piece.size()) break;
    }
    if (std::ferror(f.get())) throw std::runtime_error("cannot read " + path + " to hash it");
    return h.hex_digest();
}

}  // namespace korv
