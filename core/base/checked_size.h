// Element counts of extents multiplied together, with overflow refused
// rather than wrapped: a wrapped count sizes a buffer too small for the
// loops that then fill it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace korv {

// The product of non-negative factors, or std::length_error naming `what`
// when a factor is negative or the product exceeds the signed 64-bit range.
inline int64_t checked_product(std::initializer_list<int64_t> factors, const char* what) {
    int64_t product = 1;
    for (int64_t f : factors) {
        if (f < 0 || __builtin_mul_overflow(product, f, &product))
            throw std::length_error(std::string(what) + " is too large to address");
    }
    return product;
}

}  // namespace korv
