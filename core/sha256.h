// SHA-256 (FIPS 180-4) for provenance records: which model files and which
// input produced an output. Not constant-time; nothing secret is hashed.
#pragma once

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
    void block(const uint8_t* p);
    uint32_t h_[8];
    uint8_t pending_[64];
    size_t pending_nbytes_ = 0;
    uint64_t total_nbytes_ = 0;
};

std::string sha256_hex(const std::string& bytes);

// Reads the file in 1 MiB pieces; throws std::runtime_error naming the file
// when it cannot be opened or read.
std::string sha256_file_hex(const std::string& path);

}  // namespace korv
