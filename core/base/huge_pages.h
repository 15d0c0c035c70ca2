// Transparent huge pages for large buffers, asked for before first touch.
// On virtual machines a 4 KiB page fault costs microseconds, so filling a
// fresh volume of tens of megabytes can cost more than the work done on it;
// where the system leaves huge pages to the program's request ("madvise"
// mode) this advice removes most of those faults. Only whole 2 MiB pages
// inside the buffer are advised. It is a hint: a refusal changes nothing but
// speed, and no result depends on it. The compression library gives its
// own buffers the same advice, and the module uses its one implementation.
#pragma once

#include "compression/buffer.hpp"

namespace korv {

// advise_huge_pages(p, nbytes)
using deflux::zlib::detail::advise_huge_pages;

}  // namespace korv
