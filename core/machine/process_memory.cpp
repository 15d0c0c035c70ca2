/*
 * Reads the kernel's figures for this process afresh on each call, keeping no state between calls.
 */
#include "core/machine/process_memory.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

namespace korv {
namespace {

int64_t status_kib(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    const size_t key_len = std::strlen(key);
    char line[256];
    long long kib = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
            std::sscanf(line + key_len + 1, "%lld", &kib);
            break;
        }
    }
    std::fclose(f);
    return kib;
}

}  // namespace

int64_t resident_bytes() { return status_kib("VmRSS") * 1024; }

int64_t resident_peak_bytes() { return status_kib("VmHWM") * 1024; }

bool reset_resident_peak() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool written = std::fputs("5", f) >= 0;
    // fputs only fills the stream's buffer, so a refusal by the kernel usually shows up in fclose;
    // it therefore runs first, which also closes the file when the write failed.
    return std::fclose(f) == 0 && written;
}

void release_free_heap() { malloc_trim(0); }

}  // namespace korv
