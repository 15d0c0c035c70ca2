// Pieces every host function of the module uses around its call.
//
// Errors reach the host only through mexErrMsgIdAndTxt, which does not
// return: the host unwinds past the module without running its destructors.
// So a failure is recorded in static storage (PendingMessage) and raised at
// the very top, once every local of the call has been destroyed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "gateway/host_error.h"
#include "mex.h"

namespace korv {

struct PendingMessage {
    char id[64] = {0};
    char message[8192] = {0};
    bool set = false;

    void record(const char* new_id, const std::string& text) {
        std::snprintf(id, sizeof id, "%s", new_id);
        std::snprintf(message, sizeof message, "%s", text.c_str());
        set = true;
    }
};

// The text of a non-empty char array; `id` and `what` name the argument in
// the errors.
inline std::string nonempty_text(const mxArray* array, const char* id, const char* what) {
    if (!mxIsChar(array) || mxGetNumberOfElements(array) == 0)
        throw HostError(id, std::string(what) + " must be a non-empty char array");
    const size_t n = mxGetNumberOfElements(array);
    std::vector<char> buffer(n + 1, '\0');
    if (mxGetString(array, buffer.data(), static_cast<mwSize>(n + 1)) != 0)
        throw HostError(id, std::string("failed to read ") + what);
    return std::string(buffer.data());
}

}  // namespace korv
