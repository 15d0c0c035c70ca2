// Side-by-side speed and ratio of the compression library and its peers
// (zlib, libdeflate, ISA-L) on the same in-memory buffers:
//   brain  - a real T1 brain volume (uint8 voxels of ch2better)
//   floats - float32 tissue probability maps made from a real brain (ch2bet)
// Prints MB/s (of uncompressed bytes), ratios and compressed sizes, and the
// ratios the library is held to.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compression/deflux.hpp"

namespace z = deflux::zlib;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies the stream buffer unformatted, so no byte is skipped as whitespace. A path that cannot be
// opened yields an empty vector, not an exception.
Bytes read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Voxels of a gzip-compressed NIfTI-1 file (unpacked by zlib, the oracle).
Bytes nifti_voxels(const char* path) {
    Bytes gz = read_file(path);
    z_stream s{};
    // Window bits 15 is the largest deflate window; adding 16 makes zlib expect a gzip wrapper
    // instead of its own.
    inflateInit2(&s, 15 + 16);
    // A fixed 64 MiB is the ceiling for the unpacked file, header included. It is allocated in one
    // piece so that a single inflate call with Z_FINISH can do all the work.
    Bytes out(size_t(64) << 20);
    s.next_in = gz.data();
    s.avail_in = static_cast<uInt>(gz.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    inflate(&s, Z_FINISH);
    // total_out has to be read before inflateEnd; it cuts the unused tail off the 64 MiB, which
    // would otherwise count as voxels.
    out.resize(s.total_out);
    inflateEnd(&s);
    float vox_offset;
    // Byte 108 of the NIfTI-1 header holds vox_offset as a float, taken here in host byte order.
    // With a value of 352, the returned voxels start at byte 352.
    std::memcpy(&vox_offset, out.data() + 108, 4);
    return Bytes(out.begin() + static_cast<long>(vox_offset), out.end());
}

// Four class maps (background, CSF, grey, white matter) from the intensities:
// Gaussian likelihoods per class, normalised per voxel; exact 1/0 outside
// the brain.
Bytes probability_maps(const Bytes& t1) {
    const double mu[3] = {40, 100, 160}, sigma = 25;
    // The maps are planar: plane 0 is background and plane k + 1 belongs to mu[k], each n floats
    // long. The result is thus 16 bytes per input voxel.
    size_t n = t1.size();
    std::vector<float> maps(4 * n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        // The other three planes keep the 0.0f they were created with, so only the background
        // needs writing.
        if (t1[i] == 0) {
            maps[i] = 1.0f;
            continue;
        }
        double w[3], sum = 0;
        for (int k = 0; k < 3; ++k) {
            // For intensity 100, d is 2.4, 0 and -2.4, the weights are about 0.056, 1 and 0.056,
            // and the normalised values about 0.05, 0.90 and 0.05. Within the uint8 range the sum
            // stays well above zero, so the division below is defined.
            double d = (t1[i] - mu[k]) / sigma;
            w[k] = std::exp(-0.5 * d * d);
            sum += w[k];
        }
        for (int k = 0; k < 3; ++k) maps[(k + 1) * n + i] = static_cast<float>(w[k] / sum);
    }
    Bytes b(maps.size() * 4);
    std::memcpy(b.data(), maps.data(), b.size());
    return b;
}

// Returns the shortest of reps timings, since interference from other processes only lengthens a
// run. What fn stores through its captures is left from the last repetition, not the fastest. reps
// must be at least 1: with 0, fn never runs and the result stays 1e30.
double seconds_best(int reps, const std::function<void()>& fn) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

// Decimal megabytes: 50,000,000 bytes in 0.1 s give 500 MB/s.
double mbps(size_t bytes, double s) { return bytes / 1e6 / s; }

struct Row {
    std::string name;
    double speed;
    // Zero marks a row without a compressed size, such as inflate and checksum rows; print_row
    // then leaves out ratio and bytes.
    size_t csize;
};

void print_row(const Row& r, size_t n) {
    if (r.csize)
        std::printf("  %-34s %9.1f MB/s  %6.2f%%  %11zu bytes\n", r.name.c_str(), r.speed, 100.0 * r.csize / n, r.csize);
    else
        std::printf("  %-34s %9.1f MB/s\n", r.name.c_str(), r.speed);
}

Bytes lib_compress(const Bytes& d, int level, int threads, z::Coder coder, z::Format format = z::zlib,
                   bool chunk_index = false) {
    // The buffer is new on each call, and the copy into the returned vector falls inside the
    // caller's timing.
    z::Buffer b;
    z::Options o;
    o.chunk_index = chunk_index;
    o.level = level;
    // The same value for every thread count, so that run can compare the one-thread and two-thread
    // streams byte for byte.
    o.chunk_size = 4194304;
    o.threads = threads;
    o.coder = coder;
    z::compress_mt(d.data(), nullptr, d.size(), b, o, format);
    return Bytes(b.data, b.data + b.size);
}

// Decodes into a buffer kept across calls, so that (like the peers, which
// write into one pre-touched array) the timing excludes first-touch page
// faults of the output. Timed calls check the size only (the peers are not
// compared byte for byte inside their timing either); every timed setting
// is then decoded once more and compared in full, untimed.
bool lib_inflate(const Bytes& c, const Bytes& out, int threads, z::Coder coder, bool fresh = false,
                 z::Format format = z::zlib, bool compare = false) {
    // Shared by all calls that are not fresh, so its memory stays mapped between repetitions. For
    // the same reason two such calls must not overlap.
    static z::Buffer warm;
    z::Buffer cold;
    z::Buffer& b = fresh ? cold : warm;
    // Only the warm buffer is sized ahead; the cold one starts without a reservation, so the cost
    // of growing it is part of the timing.
    if (!fresh) b.reserve(out.size());
    // The warm buffer still carries the size of the previous call.
    b.size = 0;
    z::Out o;
    o.data = b.data;
    o.capacity = b.capacity;
    o.buffer = &b;
    bool ok = z::inflate_framed(c.data(), c.size(), o, format, threads, coder, false, nullptr, nullptr);
    // Must come before the size check: decoding works through o, while b.size was zeroed above.
    z::detail::out_sync(o);
    ok = ok && b.size == out.size();
    // The size test comes first and short-circuits, so memcmp never runs past a stream that
    // decoded too short.
    if (compare) ok = ok && std::memcmp(b.data, out.data(), out.size()) == 0;
    return ok;
}

bool lib_matches(const Bytes& c, const Bytes& out, int threads, z::Coder coder, z::Format format = z::zlib) {
    return lib_inflate(c, out, threads, coder, false, format, true);
}

void run(const char* title, const Bytes& d, int reps) {
    // The deflate half also supplies the inflate half: zc, zlib's stream, goes to the library and
    // all peers, and own1 is the library's own. The times kept along the way feed the ratio lines.
    const size_t n = d.size();
    std::printf("\n== %s: %zu bytes ==\n", title, n);
    // --- deflate, level 6 ---
    std::printf(" deflate level 6 (zlib framing)\n");
    Bytes zc(compressBound(n));
    uLongf zn = zc.size();
    // compress2 reads zn as capacity and overwrites it with the stream's length, so it is reset
    // before each repetition.
    double t_zlib_def = seconds_best(reps, [&] { zn = zc.size(); compress2(zc.data(), &zn, d.data(), n, 6); });
    // Trimmed to the real length, because zc.size() is passed to every decoder below as the input
    // size.
    zc.resize(zn);
    print_row({"zlib", mbps(n, t_zlib_def), zn}, n);

    libdeflate_compressor* ldc = libdeflate_alloc_compressor(6);
    Bytes lc(libdeflate_zlib_compress_bound(ldc, n));
    size_t ln = 0;
    double t_ld = seconds_best(reps, [&] { ln = libdeflate_zlib_compress(ldc, d.data(), n, lc.data(), lc.size()); });
    print_row({"libdeflate", mbps(n, t_ld), ln}, n);
    libdeflate_free_compressor(ldc);

    for (int lvl : {1, 2, 3}) {
        isal_zstream s;
        Bytes ic(n + n / 8 + 65536);
        // ISA-L takes its working memory from the caller, and the size needed depends on the
        // level.
        std::vector<uint8_t> lbuf(lvl == 1 ? ISAL_DEF_LVL1_DEFAULT : lvl == 2 ? ISAL_DEF_LVL2_DEFAULT : ISAL_DEF_LVL3_DEFAULT);
        size_t in = 0;
        double t = seconds_best(reps, [&] {
            // Each run uses up the stream state, so the setup is repeated inside the timed call.
            isal_deflate_stateless_init(&s);
            s.level = lvl;
            s.level_buf = lbuf.data();
            s.level_buf_size = static_cast<uint32_t>(lbuf.size());
            s.gzip_flag = ISAL_ZLIB;
            s.end_of_stream = 1;
            s.next_in = const_cast<uint8_t*>(d.data());
            // ISA-L counts in 32 bits. The inputs fit: nifti_voxels returns less than 64 MiB, and
            // the maps take 16 times that, under 1 GiB.
            s.avail_in = static_cast<uint32_t>(n);
            s.next_out = ic.data();
            s.avail_out = static_cast<uint32_t>(ic.size());
            isal_deflate_stateless(&s);
            in = s.total_out;
        });
        print_row({"isa-l level " + std::to_string(lvl), mbps(n, t), in}, n);
    }

    Bytes own1, own2, sys1, sys2;
    double t_b1 = seconds_best(reps, [&] { own1 = lib_compress(d, 6, 1, z::builtin); });
    double t_b2 = seconds_best(reps, [&] { own2 = lib_compress(d, 6, 2, z::builtin); });
    double t_s1 = seconds_best(reps, [&] { sys1 = lib_compress(d, 6, 1, z::automatic); });
    double t_s2 = seconds_best(reps, [&] { sys2 = lib_compress(d, 6, 2, z::automatic); });
    print_row({"library built-in, 1 thread", mbps(n, t_b1), own1.size()}, n);
    print_row({"library built-in, 2 threads", mbps(n, t_b2), own2.size()}, n);
    print_row({"library system zlib, 1 thread", mbps(n, t_s1), sys1.size()}, n);
    print_row({"library system zlib, 2 threads", mbps(n, t_s2), sys2.size()}, n);
    std::printf("  -> built-in size / zlib size: %.4f (target <= 1.005); identical for 1 and 2 threads: %s\n",
                double(own1.size()) / zn, own1 == own2 ? "yes" : "NO");
    // Times are divided rather than speeds, so the peer's goes on top: 0.9 s against 0.6 s prints
    // 1.50x.
    std::printf("  -> built-in 1T speed / zlib: %.2fx (target >= 1.5); 2T: %.2fx\n", t_zlib_def / t_b1,
                t_zlib_def / t_b2);

    // --- inflate ---
    std::printf(" inflate (MB/s of output)\n");
    // The vector zero-fills itself, which touches its pages before any timing starts.
    Bytes out(n);
    double t_zlib_inf = seconds_best(reps, [&] { uLongf on = n; uncompress(out.data(), &on, zc.data(), zc.size()); });
    print_row({"zlib (zlib's stream)", mbps(n, t_zlib_inf), 0}, n);
    libdeflate_decompressor* ldd = libdeflate_alloc_decompressor();
    // With no pointer for the actual size, libdeflate reports success only if the output is
    // exactly n bytes.
    double t_ldi = seconds_best(reps, [&] { libdeflate_zlib_decompress(ldd, zc.data(), zc.size(), out.data(), n, nullptr); });
    print_row({"libdeflate (zlib's stream)", mbps(n, t_ldi), 0}, n);
    libdeflate_free_decompressor(ldd);
    double t_isal_inf = 0;
    {
        inflate_state st;
        // Also stored outside the block, for the ratio line further down.
        double t = t_isal_inf = seconds_best(reps, [&] {
            isal_inflate_init(&st);
            // Has to follow isal_inflate_init, which resets the flag to raw deflate.
            st.crc_flag = ISAL_ZLIB;
            st.next_in = zc.data();
            st.avail_in = static_cast<uint32_t>(zc.size());
            st.next_out = out.data();
            st.avail_out = static_cast<uint32_t>(n);
            isal_inflate_stateless(&st);
        });
        print_row({"isa-l (zlib's stream)", mbps(n, t), 0}, n);
    }
    bool ok = true;
    // `&=` does not short-circuit, so the decode runs in every repetition even after an earlier
    // one failed.
    double t_bz = seconds_best(reps, [&] { ok &= lib_inflate(zc, d, 1, z::builtin); });
    print_row({"library built-in, zlib's stream", mbps(n, t_bz), 0}, n);
    // One and two threads decoding `stream`, a row each.
    auto one_and_two = [&](const char* label, const Bytes& stream, z::Coder coder, bool fresh, z::Format format) {
        double t[2];
        for (int threads : {1, 2}) {
            t[threads - 1] =
                seconds_best(reps, [&] { ok &= lib_inflate(stream, d, threads, coder, fresh, format); });
            print_row({std::string(label) + ", " + std::to_string(threads) + "T", mbps(n, t[threads - 1]), 0}, n);
        }
        // Seconds for one and two threads, in that order; first / second is therefore the
        // speed-up, 2.00 being perfect scaling.
        return std::make_pair(t[0], t[1]);
    };
    const auto own = one_and_two("library built-in, own stream", own1, z::builtin, false, z::zlib);
    // As deflux::zlib::inflate runs: into a new, growing buffer each time.
    const auto own_fresh = one_and_two("  same, new output buffer", own1, z::builtin, true, z::zlib);
    one_and_two("library system zlib, own stream", own1, z::system, false, z::zlib);
    // gzip framing: the member's CRC-32 is computed per segment by the
    // worker that decoded it. As the NIfTI writers make them, the header
    // indexes the chunks and each is decoded straight into its place.
    Bytes gz1 = lib_compress(d, 6, 1, z::builtin, z::gzip, true);
    const auto gz = one_and_two("library built-in, own gzip", gz1, z::builtin, false, z::gzip);
    const auto gz_fresh = one_and_two("  same, new output buffer", gz1, z::builtin, true, z::gzip);
    Bytes gzu = lib_compress(d, 6, 1, z::builtin, z::gzip, false);
    const auto gz_plain = one_and_two("library built-in, gzip no index", gzu, z::builtin, false, z::gzip);
    for (int t : {1, 2}) {
        // Covers each stream decoded above. After a mismatch the rest of the chain is skipped for
        // that thread count, and ok stays false.
        ok &= lib_matches(zc, d, t, z::builtin) && lib_matches(own1, d, t, z::builtin) &&
              lib_matches(own1, d, t, z::system) && lib_matches(gz1, d, t, z::builtin, z::gzip) &&
              lib_matches(gzu, d, t, z::builtin, z::gzip);
    }
    std::printf("  -> built-in 1T / zlib inflate: %.2fx (target >= 1.5); / libdeflate: %.2fx (target >= 0.7); "
                "/ isa-l: %.2fx\n",
                t_zlib_inf / t_bz, t_ldi / t_bz, t_isal_inf / t_bz);
    std::printf("  -> 2T / 1T into touched memory: gzip with chunk index %.2fx (target >= 1.7), without %.2fx, "
                "zlib framing %.2fx; into new memory: gzip with index %.2fx, zlib framing %.2fx%s\n",
                gz.first / gz.second, gz_plain.first / gz_plain.second, own.first / own.second,
                gz_fresh.first / gz_fresh.second, own_fresh.first / own_fresh.second,
                ok ? "" : "  DECODE MISMATCH");
}

void run_checksums(const Bytes& d, int reps) {
    const size_t n = d.size();
    std::printf("\n== checksums: %zu bytes ==\n", n);
    // Every checksum is folded into this volatile, so the compiler cannot drop calls whose results
    // nobody reads.
    volatile uint32_t sink = 0;
    double t;
    t = seconds_best(reps, [&] { sink = sink + crc32(0, d.data(), static_cast<uInt>(n)); });
    print_row({"CRC-32 zlib", mbps(n, t), 0}, n);
    t = seconds_best(reps, [&] { sink = sink + libdeflate_crc32(0, d.data(), n); });
    print_row({"CRC-32 libdeflate", mbps(n, t), 0}, n);
    t = seconds_best(reps, [&] { sink = sink + crc32_gzip_refl(0, d.data(), n); });
    print_row({"CRC-32 isa-l", mbps(n, t), 0}, n);
    // The first argument selects the checksum, true for CRC-32 and false for Adler-32; the last is
    // the thread count.
    double c1 = seconds_best(reps, [&] { sink = sink + z::checksum(true, d.data(), n, 1); });
    double c2 = seconds_best(reps, [&] { sink = sink + z::checksum(true, d.data(), n, 2); });
    print_row({"CRC-32 library, 1 thread", mbps(n, c1), 0}, n);
    print_row({"CRC-32 library, 2 threads", mbps(n, c2), 0}, n);
    // Adler-32 starts from 1, whereas CRC-32 starts from 0.
    t = seconds_best(reps, [&] { sink = sink + adler32(1, d.data(), static_cast<uInt>(n)); });
    print_row({"Adler-32 zlib", mbps(n, t), 0}, n);
    t = seconds_best(reps, [&] { sink = sink + libdeflate_adler32(1, d.data(), n); });
    print_row({"Adler-32 libdeflate", mbps(n, t), 0}, n);
    t = seconds_best(reps, [&] { sink = sink + isal_adler32(1, d.data(), n); });
    print_row({"Adler-32 isa-l", mbps(n, t), 0}, n);
    double a1 = seconds_best(reps, [&] { sink = sink + z::checksum(false, d.data(), n, 1); });
    double a2 = seconds_best(reps, [&] { sink = sink + z::checksum(false, d.data(), n, 2); });
    print_row({"Adler-32 library, 1 thread", mbps(n, a1), 0}, n);
    print_row({"Adler-32 library, 2 threads", mbps(n, a2), 0}, n);
    std::printf("  -> 1T: CRC-32 %.1f GB/s (target >= 12), Adler-32 %.1f GB/s (target >= 20); kernel level %d"
                " (0 portable, 1 SSSE3/PCLMULQDQ, 2 AVX2, 3 AVX-512/VPCLMULQDQ)\n",
                n / c1 / 1e9, n / a1 / 1e9, z::detail::simd_level());
    {
        // The leading 0 requests the portable kernel whatever the CPU offers, using the level
        // numbers printed above.
        double p1 = seconds_best(reps, [&] { sink = sink + z::detail::crc_update_at(0, 0, d.data(), n); });
        double p2 = seconds_best(reps, [&] { sink = sink + z::detail::adler32_at(0, 1, d.data(), n); });
        print_row({"CRC-32 library, portable kernel", mbps(n, p1), 0}, n);
        print_row({"Adler-32 library, portable kernel", mbps(n, p2), 0}, n);
    }
    std::printf("  -> 2T / 1T: CRC-32 %.2fx, Adler-32 %.2fx (target >= 1.7)\n", c1 / c2, a1 / a2);
    // Both sizes read a prefix of d, which must therefore hold at least 16 MiB. At 16 bytes per
    // voxel, maps of 1,048,576 voxels reach that. Such short runs get four times the repetitions.
    for (uint64_t m : {uint64_t(8) << 20, uint64_t(16) << 20}) {
        double x1 = seconds_best(reps * 4, [&] { sink = sink + z::checksum(true, d.data(), m, 1); });
        double x2 = seconds_best(reps * 4, [&] { sink = sink + z::checksum(true, d.data(), m, 2); });
        std::printf("  -> %llu MiB CRC-32 2T / 1T: %.2fx\n", static_cast<unsigned long long>(m >> 20), x1 / x2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int reps = argc > 1 ? std::atoi(argv[1]) : 3;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // lines as they come when piped
    // Two threads can only show their worth on two free cores: report how
    // much of a second core this process gets right now.
    {
        auto spin = [] {
            // Volatile keeps the loop from being optimised away.
            volatile uint64_t a = 0;
            for (uint64_t i = 0; i < 200000000; ++i) a = a + i;
        };
        double one = seconds_best(1, spin);
        // Twice the work of `one`: if both take 0.1 s the line below prints 2.00, and if this
        // takes 0.2 s it prints 1.00.
        double two = seconds_best(1, [&] {
            std::thread t(spin);
            spin();
            t.join();
        });
        std::printf("CPU check: two busy threads run %.2fx the work of one in the same time (2.00 = two free cores)\n",
                    2 * one / two);
    }
    const char* dir = "/usr/share/mricron/templates/";
    // The temporary string lives until the end of the full expression, so the c_str() pointer
    // stays valid while the file is read.
    Bytes brain = nifti_voxels((std::string(dir) + "ch2better.nii.gz").c_str());
    Bytes maps = probability_maps(nifti_voxels((std::string(dir) + "ch2bet.nii.gz").c_str()));
    run("brain volume (ch2better, uint8)", brain, reps);
    run("float32 probability maps (from ch2bet, 4 classes)", maps, reps);
    run_checksums(maps, reps);
    // The targets are only printed: a missed one or a decode mismatch does not change the exit
    // status.
    return 0;
}
