// libFuzzer target: inflate_framed on arbitrary bytes in the three framings,
// every successful decode compared with the system zlib's, and the
// speculative parallel decoder against the sequential one.
//
// Byte 0 selects the case: bits 0-1 framing (3: parallel-vs-sequential on a
// raw stream), bits 2-3 thread count - 1, bit 4 the system zlib, bits 5-7 the
// split-region size for the parallel case (32 << k bytes). The rest is the
// stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

#include <vector>

#include "compression/deflux.hpp"

namespace z = deflux::zlib;

namespace {

struct Run {
    bool ok;
    uint64_t end_bit;
    z::Buffer buffer;
};

void body(const uint8_t* data, size_t len, int threads, z::Coder coder, uint64_t region, Run& r) {
    z::Out o;
    o.buffer = &r.buffer;
    r.ok = z::detail::inflate_body_with(data, len, o, threads, coder, r.end_bit, 0, region);
    z::detail::out_sync(o);
}

// zlib's decode of the same framing: gzip members follow one another as
// inflate_framed reads them (another member starts where 18 or more bytes
// begin with 1f 8b). `zlib_only` tells a refusal of what this library
// accepts by design: incomplete Huffman codes (their unassigned codes fail
// only when they occur; zlib refuses the code itself), and a gzip header's
// CRC and reserved flags, which it does not check.
struct Reference {
    bool ok = false;
    bool zlib_only = false;
    std::vector<uint8_t> bytes;
};

Reference zlib_decode(const uint8_t* data, size_t len, int mode, bool allow_missing_trailer) {
    Reference r;
    z_stream s{};
    const int bits = mode == 0 ? 15 : mode == 1 ? 31 : -15;
    if (inflateInit2(&s, bits) != Z_OK) std::abort();
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(len);
    uint8_t chunk[16384];
    for (;;) {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        const int status = inflate(&s, Z_NO_FLUSH);
        r.bytes.insert(r.bytes.end(), chunk, chunk + (sizeof chunk - s.avail_out));
        if (status == Z_STREAM_END) {
            const size_t used = len - s.avail_in;
            if (mode == 1 && len - used >= 18 && data[used] == 0x1F && data[used + 1] == 0x8B) {
                inflateReset(&s);
                continue;
            }
            r.ok = true;
            break;
        }
        if (status == Z_OK && s.avail_out == 0) continue;
        // Input ran out: a zlib stream whose body ended but whose check
        // value is cut short counts when the caller allows it.
        r.ok = mode == 0 && allow_missing_trailer && (status == Z_OK || status == Z_BUF_ERROR) &&
               s.avail_in == 0 && s.msg == nullptr;
        for (const char* message : {"invalid code lengths set", "invalid literal/lengths set", "invalid distances set",
                                    "header crc mismatch", "unknown header flags set"})
            r.zlib_only = r.zlib_only || (s.msg != nullptr && std::strcmp(s.msg, message) == 0);
        break;
    }
    inflateEnd(&s);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = input[0];
    const uint8_t* data = input + 1;
    const size_t len = size - 1;
    const int threads = 1 + ((sel >> 2) & 3);
    const z::Coder coder = (sel & 0x10) ? z::system : z::builtin;
    const int mode = sel & 3;
    if (mode < 3) {
        z::Buffer b;
        z::Out o;
        o.buffer = &b;
        uint64_t consumed = 0;
        std::string name;
        bool ok = z::inflate_framed(data, len, o, static_cast<z::Format>(mode), threads, coder, (sel & 0x20) != 0,
                                    &consumed, &name);
        z::detail::out_sync(o);
        if (ok && consumed > len) std::abort();
        if (b.size > b.capacity) std::abort();
        if (ok) {
            // A decode that succeeds must be zlib's, byte for byte.
            const Reference ref = zlib_decode(data, len, mode, (sel & 0x20) != 0);
            if (!ref.ok && !ref.zlib_only) std::abort();
            if (ref.ok && (ref.bytes.size() != b.size ||
                           (b.size && std::memcmp(ref.bytes.data(), b.data, b.size) != 0)))
                std::abort();
        }
        return 0;
    }
    // The parallel decode must agree with the sequential one.
    Run seq, par;
    body(data, len, 1, coder, 1 << 20, seq);
    body(data, len, threads < 2 ? 2 : threads, coder, uint64_t(32) << ((sel >> 5) & 7), par);
    if (seq.ok != par.ok) std::abort();
    if (seq.ok) {
        if (seq.end_bit != par.end_bit || seq.buffer.size != par.buffer.size) std::abort();
        if (seq.buffer.size && std::memcmp(seq.buffer.data, par.buffer.data, seq.buffer.size) != 0) std::abort();
    }
    return 0;
}
