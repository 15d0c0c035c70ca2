// The library's two process-wide switches, DEFLUX_NO_LIBZ (never load the
// system zlib) and DEFLUX_NO_SIMD (portable checksum kernels only). Each
// is also read under the name earlier versions documented, VADR_NO_LIBZ
// and VADR_NO_SIMD, so that scripts which set those keep working.
#pragma once

#include <cstdlib>
#include <cstring>

namespace deflux {
namespace zlib {
namespace detail {

// True when the switch holds a non-empty value other than "0". The DEFLUX_
// name decides whenever it holds a value; the older name only when it is
// unset or empty.
inline bool env_switch_on(const char* name, const char* older_name) {
    const char* v = std::getenv(name);
    if (!v || !*v) v = std::getenv(older_name);
    return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace detail
}  // namespace zlib
}  // namespace deflux
