// SHA-256 (FIPS 180-4) for provenance records and caches: which model files
// and which input produced an output. Computed by nettle, which uses the
// CPU's SHA instructions where it has them (several times the speed of
// portable code on the inputs a study hashes).
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace korv {

class Sha256 {
public:
    Sha256();
    void update(const void* data, size_t n_bytes);
    // Lower-case hex of the 32-byte digest. The object is spent afterwards.
    std::string hex_digest();

private:
    sha256_ctx ctx_;
};

std::string sha256_hex(const std::string& bytes);

// Reads the file in 1 MiB pieces; throws std::runtime_error naming the file
// when it cannot be opened or read.
std::string sha256_file_hex(const std::string& path);

}  // namespace korv
