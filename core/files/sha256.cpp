/*
 * Both helpers feed one Sha256 object, a string at once or a file piece by piece, and take the
 * digest once at the end.
 */
#include "core/files/sha256.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace korv {

Sha256::Sha256() { sha256_init(&ctx_); }

void Sha256::update(const void* data, size_t n_bytes) {
    sha256_update(&ctx_, n_bytes, static_cast<const uint8_t*>(data));
}

std::string Sha256::hex_digest() {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, sizeof digest, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        // High half first: the byte 0x3a gives "3a".
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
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
        // A short count means the end of the file or an error, which fread does not tell apart;
        // the ferror check below keeps a partly read file from yielding a digest.
        if (n < piece.size()) break;
    }
    if (std::ferror(f.get())) throw std::runtime_error("cannot read " + path + " to hash it");
    return h.hex_digest();
}

}  // namespace korv
