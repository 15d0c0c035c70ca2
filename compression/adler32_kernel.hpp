// The vector Adler-32 kernel, one body for every vector width: included by
// checksum_x86.hpp once per width, each time with
//   DEFLUX_ADLER32_NAME    the function to define,
//   DEFLUX_ADLER32_TARGET  its target attribute,
//   DEFLUX_ADLER32_VEC     the width's operations (Vec128, Vec256, Vec512),
//   DEFLUX_ADLER32_TAIL    the kernel that finishes the last bytes,
// which it undefines again. A C++ template cannot stand in for the include:
// the compiler refuses to inline the width's intrinsics into a function that
// lacks their target, and a template cannot take the target from its
// argument.
//
// Each round takes two vectors a and b of W bytes. Narrow vectors (W <= 32)
// treat them as one unit of 2W bytes, with weights 2W..W+1 for a and W..1
// for b; at W = 64 the weights of one such unit would pass the 16-bit
// bound below, so a and b are two units of W bytes, each weighted W..1.
// Over a block of k rounds starting from (s1, s2), byte j of a unit of U
// bytes adds to s2 with weight U (units after it) + (U - j). The vectors
// keep, per lane, the byte sums of all units so far (vs1), the sum over
// units of the byte sums before each unit (vps: vs1 once per round for one
// unit; twice vs1 plus a for two), and the bytes times their weights U - j
// (vp0 for a, vp1 for b). Bounds per 32-bit lane for k rounds: vs1 <=
// 4080 k; vps <= 4080 k^2 / 2 for one unit a round, 4080 k^2 for two; so k
// <= kAdlerUnits rounds of one unit, kAdlerUnits / 2 of two, keep every
// lane below 2^31 (checksum_x86.hpp); the lanes are summed and the block's
// modulo taken once in 64-bit arithmetic. The 16-bit pair sums of the
// multiply-add are at most 255 (w + w - 1) for the largest weight w, inside
// the signed saturation bound 32767 for w <= 64.

__attribute__((target(DEFLUX_ADLER32_TARGET))) inline uint32_t DEFLUX_ADLER32_NAME(uint32_t adler, const uint8_t* p,
                                                                                   uint64_t len) {
    using K = DEFLUX_ADLER32_VEC;
    using V = K::Vec;
    constexpr uint64_t W = K::kBytes;
    constexpr bool kOneUnit = 255 * (4 * W - 1) <= 32767;
    constexpr uint64_t U = kOneUnit ? 2 * W : W;
    constexpr uint64_t kMaxRounds = kOneUnit ? kAdlerUnits : kAdlerUnits / 2;
    static_assert(255 * (2 * U - 1) <= 32767, "multiply-add pair bound");
    uint64_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const V w0 = K::load(kAdlerWeights + 64 - U);
    const V w1 = K::load(kAdlerWeights + 64 - W);
    const V zero = K::zero();
    // Loads of whole vectors of a cache line (see crc_update_vpclmul).
    if (const uint64_t head = (W - (reinterpret_cast<uintptr_t>(p) & (W - 1))) & (W - 1); head && len >= head + 2 * W) {
        const uint32_t a = adler32_portable(static_cast<uint32_t>((s2 << 16) | s1), p, head);
        s1 = a & 0xFFFF;
        s2 = a >> 16;
        p += head;
        len -= head;
    }
    while (len >= 2 * W) {
        uint64_t k = len / (2 * W);
        if (k > kMaxRounds) k = kMaxRounds;
        V vs1 = zero, vps = zero, vp0 = zero, vp1 = zero;
        for (uint64_t c = 0; c < k; ++c) {
            const V a = K::load(p);
            const V b = K::load(p + W);
            const V sa = K::byte_sums(a);
            if constexpr (kOneUnit) {
                vps = K::add(vps, vs1);
            } else {  // the unit b sees the byte sums of a as well
                vps = K::add(vps, K::add(K::add(vs1, vs1), sa));
            }
            vs1 = K::add(vs1, K::add(sa, K::byte_sums(b)));
            vp0 = K::add(vp0, K::weighted(a, w0));
            vp1 = K::add(vp1, K::weighted(b, w1));
            p += 2 * W;
        }
        len -= k * 2 * W;
        s2 += 2 * W * k * s1 + U * K::hsum(vps) + K::hsum(vp0) + K::hsum(vp1);
        s1 += K::hsum(vs1);
        s1 %= kAdlerMod;
        s2 %= kAdlerMod;
    }
    return DEFLUX_ADLER32_TAIL(static_cast<uint32_t>((s2 << 16) | s1), p, len);
}

#undef DEFLUX_ADLER32_NAME
#undef DEFLUX_ADLER32_TARGET
#undef DEFLUX_ADLER32_VEC
#undef DEFLUX_ADLER32_TAIL
