// libFuzzer target: inflate_framed on arbitrary bytes in the three framings,
// and the speculative parallel decoder against the sequential one.
//
// Byte 0 selects the case: bits 0-1 framing (3: parallel-vs-sequential on a
// raw stream), bits 2-3 thread count - 1, bit 4 the system zlib, bits 5-7 the
// split-region size for the parallel case (32 << k bytes). The rest is the
// stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compression/deflux.hpp"

namespace z = vadrel::zlib;

namespace {

struct Run {
    bool ok;
    uint64_t end_bit;
    z::Buffer buffer;
};

void body(const uint8_t* data, size_t len, int threads, z::Engine engine, uint64_t region, Run& r) {
    z::Out o;
    o.buffer = &r.buffer;
    r.ok = z::detail::inflate_body_with(data, len, o, threads, engine, r.end_bit, 0, region);
    z::detail::out_sync(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = input[0];
    const uint8_t* data = input + 1;
    const size_t len = size - 1;
    const int threads = 1 + ((sel >> 2) & 3);
    const z::Engine engine = (sel & 0x10) ? z::system : z::builtin;
    const int mode = sel & 3;
    if (mode < 3) {
        z::Buffer b;
        z::Out o;
        o.buffer = &b;
        uint64_t consumed = 0;
        std::string name;
        bool ok = z::inflate_framed(data, len, o, static_cast<z::Format>(mode), threads, engine, (sel & 0x20) != 0,
                                    &consumed, &name);
        z::detail::out_sync(o);
        if (ok && consumed > len) std::abort();
        if (b.size > b.capacity) std::abort();
        return 0;
    }
    // The parallel decode must agree with the sequential one.
    Run seq, par;
    body(data, len, 1, engine, 1 << 20, seq);
    body(data, len, threads < 2 ? 2 : threads, engine, uint64_t(32) << ((sel >> 5) & 7), par);
    if (seq.ok != par.ok) std::abort();
    if (seq.ok) {
        if (seq.end_bit != par.end_bit || seq.buffer.size != par.buffer.size) std::abort();
        if (seq.buffer.size && std::memcmp(seq.buffer.data, par.buffer.data, seq.buffer.size) != 0) std::abort();
    }
    return 0;
}
