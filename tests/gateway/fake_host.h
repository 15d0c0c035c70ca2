// A small substitute host for driving the gateway from C++: arrays of the
// classes the gateway reads, a recording console, and an error call that
// throws FakeHostError the way the real host unwinds out of the module.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex.h"

struct FakeArray {
    mxClassID cls = mxDOUBLE_CLASS;
    std::vector<mwSize> dims;
    std::vector<unsigned char> bytes;  // column-major data of the class
    std::string text;                   // char arrays
    std::vector<mxArray*> cells;
    std::map<std::string, mxArray*> fields;
    bool complex = false;
};

struct FakeHostError : std::runtime_error {
    FakeHostError(std::string id_, const std::string& msg) : std::runtime_error(msg), id(std::move(id_)) {}
    std::string id;
};

namespace fake {

// mxArray is opaque (void) in the host's header.
inline FakeArray* of(mxArray* a) { return static_cast<FakeArray*>(a); }
inline const FakeArray* of(const mxArray* a) { return static_cast<const FakeArray*>(a); }

// Arrays live until reset() so tests can hand out raw pointers freely.
void reset();
mxArray* num(std::vector<double> values, std::vector<mwSize> dims);
mxArray* typed(mxClassID cls, std::vector<mwSize> dims);  // zero-filled
mxArray* str(const std::string& s);
mxArray* cell(std::vector<mxArray*> items);
mxArray* empty();
mxArray* strct(std::map<std::string, mxArray*> fields);
mxArray* scalar(double v);
std::vector<std::string>& console();  // lines printed with mexPrintf

// Calls mexFunction; returns "" on success, else "id|message".
std::string call(std::vector<const mxArray*> args, int nlhs = 1, std::vector<mxArray*>* out = nullptr);

}  // namespace fake
