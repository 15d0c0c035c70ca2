// Allocation failures as sentences. The standard library reports them with
// bare words ("std::bad_alloc", "vector::reserve"); a stage that allocates
// in proportion to the image or the options runs inside
// with_memory_context, which rethrows them saying what was being done and
// which options lower the cost.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace korv {

[[noreturn]] inline void throw_out_of_memory(const std::string& doing) {
    throw std::runtime_error("out of memory " + doing +
                             "; a coarser opts.spacing, a smaller opts.patch or opts.lowmem needs less");
}

template <class F>
auto with_memory_context(const std::string& doing, F&& f) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        throw_out_of_memory(doing);
    } catch (const std::length_error&) {
        throw_out_of_memory(doing);
    }
}

}  // namespace korv
