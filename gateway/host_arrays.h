// Checks every array argument of the host functions passes before its data
// is read.
#pragma once

#include <string>

#include "gateway/host_error.h"
#include "mex.h"

namespace korv {

// The host hands a sparse matrix over in compressed-column form: its data
// pointer holds only the stored non-zeros, so reading it as a dense array
// runs past them into the host's heap. Nothing here reads sparse data.
inline void refuse_sparse(const mxArray* array, const char* id, const std::string& name) {
    if (mxIsSparse(array))
        throw HostError(id, name + " must be a full array, not sparse (convert it with full(" + name + "))");
}

}  // namespace korv
