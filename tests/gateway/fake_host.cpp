/*
 * Implements the host's side of the mex interface in memory, so that a test can run mexFunction in
 * its own process and look at the results. The builders in namespace fake and the mxCreate
 * functions end in keep(), which owns the arrays in g_arrays while callers hold bare pointers.
 * call() runs mexFunction and turns the exception thrown by mexErrMsgIdAndTxt into text; printed
 * lines collect in g_console. Both stores are shared by the whole process and grow until reset(),
 * after which earlier pointers dangle.
 */
#include "fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "quit.h"

extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

namespace {
std::vector<std::unique_ptr<FakeArray>> g_arrays;
std::vector<std::string> g_console;

// The vector stores owning pointers, so its growth moves those and not the arrays: an address
// returned here holds until reset().
mxArray* keep(std::unique_ptr<FakeArray> a) {
    g_arrays.push_back(std::move(a));
    return g_arrays.back().get();
}

size_t element_size(mxClassID cls) {
    switch (cls) {
        case mxDOUBLE_CLASS: case mxINT64_CLASS: case mxUINT64_CLASS: return 8;
        case mxSINGLE_CLASS: case mxINT32_CLASS: case mxUINT32_CLASS: return 4;
        case mxINT16_CLASS: case mxUINT16_CLASS: return 2;
        default: return 1;
    }
}

// The product starts at 1, so one zero extent makes it 0, which is what mxIsEmpty tests; {4, 5, 6}
// gives 120.
size_t count(const std::vector<mwSize>& dims) {
    size_t n = 1;
    for (mwSize d : dims) n *= static_cast<size_t>(d);
    return n;
}
}  // namespace

namespace fake {

void reset() {
    g_arrays.clear();
    g_console.clear();
}

// The buffer is sized from values and not from dims, so the caller must keep the two in step.
mxArray* num(std::vector<double> values, std::vector<mwSize> dims) {
    auto a = std::make_unique<FakeArray>();
    a->cls = mxDOUBLE_CLASS;
    a->dims = dims;
    a->bytes.resize(values.size() * sizeof(double));
    // data() of an empty vector may be null, which memcpy must not receive even for zero bytes.
    if (!values.empty()) std::memcpy(a->bytes.data(), values.data(), a->bytes.size());
    return keep(std::move(a));
}

mxArray* typed(mxClassID cls, std::vector<mwSize> dims) {
    auto a = std::make_unique<FakeArray>();
    a->cls = cls;
    a->dims = dims;
    a->bytes.assign(count(dims) * element_size(cls), 0);
    return keep(std::move(a));
}

mxArray* str(const std::string& s) {
    auto a = std::make_unique<FakeArray>();
    a->cls = mxCHAR_CLASS;
    // Empty text becomes 0x0, so mxIsEmpty holds for it; "abc" becomes 1x3. The characters go into
    // text, and bytes stays empty.
    a->dims = {s.empty() ? 0u : 1u, static_cast<mwSize>(s.size())};
    a->text = s;
    return keep(std::move(a));
}

mxArray* cell(std::vector<mxArray*> items) {
    auto a = std::make_unique<FakeArray>();
    a->cls = mxCELL_CLASS;
    a->dims = {items.empty() ? 0u : 1u, static_cast<mwSize>(items.size())};
    a->cells = std::move(items);
    return keep(std::move(a));
}

mxArray* empty() { return num({}, {0, 0}); }

mxArray* strct(std::map<std::string, mxArray*> fields) {
    auto a = std::make_unique<FakeArray>();
    a->cls = mxSTRUCT_CLASS;
    a->dims = {1, 1};
    a->fields = std::move(fields);
    return keep(std::move(a));
}

mxArray* scalar(double v) { return num({v}, {1, 1}); }

std::vector<std::string>& console() { return g_console; }

std::string call(std::vector<const mxArray*> args, int nlhs, std::vector<mxArray*>* out) {
    // Four slots exist whatever nlhs says; those the module leaves unset stay null in out.
    std::vector<mxArray*> plhs(4, nullptr);
    try {
        mexFunction(nlhs, plhs.data(), static_cast<int>(args.size()), args.data());
    } catch (const FakeHostError& e) {
        return e.id + "|" + e.what();
    }
    if (out) *out = plhs;
    return "";
}

}  // namespace fake

extern "C" {

void mexErrMsgIdAndTxt(const char* id, const char* fmt, ...) {
    char buffer[16384];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    // Throwing keeps the rule that this call does not return, and destructors in the module still
    // run on the way out.
    throw FakeHostError(id, buffer);
}

int mexPrintf(const char* fmt, ...) {
    char buffer[16384];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    // One entry per call, cut at 16383 characters, while n is the uncut length.
    g_console.emplace_back(buffer);
    return n;
}

int mexEvalString(const char*) { return 0; }

// The host's interrupt polling (quit.h): no signal ever arrives here; the
// real host is tested with one.
volatile sig_atomic_t octave_signal_caught = 0;
void octave_handle_signal() {}

bool mxIsChar(const mxArray* a) { return fake::of(a)->cls == mxCHAR_CLASS; }
bool mxIsCell(const mxArray* a) { return fake::of(a)->cls == mxCELL_CLASS; }
bool mxIsStruct(const mxArray* a) { return fake::of(a)->cls == mxSTRUCT_CLASS; }
bool mxIsDouble(const mxArray* a) { return fake::of(a)->cls == mxDOUBLE_CLASS; }
bool mxIsComplex(const mxArray* a) { return fake::of(a)->complex; }
bool mxIsSparse(const mxArray*) { return false; }  // the real host is tested with sparse arrays
bool mxIsEmpty(const mxArray* a) { return count(fake::of(a)->dims) == 0; }
mwSize mxGetNumberOfDimensions(const mxArray* a) { return static_cast<mwSize>(fake::of(a)->dims.size()); }
const mwSize* mxGetDimensions(const mxArray* a) { return fake::of(a)->dims.data(); }
size_t mxGetNumberOfElements(const mxArray* a) { return count(fake::of(a)->dims); }
mxClassID mxGetClassID(const mxArray* a) { return fake::of(a)->cls; }
double* mxGetPr(const mxArray* a) {
    return reinterpret_cast<double*>(const_cast<unsigned char*>(fake::of(a)->bytes.data()));
}
void* mxGetData(const mxArray* a) { return const_cast<unsigned char*>(fake::of(a)->bytes.data()); }
// Only double and char arrays give a value; a single or integer array gives 0 whatever it holds.
double mxGetScalar(const mxArray* a) {
    if (fake::of(a)->cls == mxDOUBLE_CLASS && !fake::of(a)->bytes.empty()) return *reinterpret_cast<const double*>(fake::of(a)->bytes.data());
    if (fake::of(a)->cls == mxCHAR_CLASS && !fake::of(a)->text.empty()) return static_cast<unsigned char>(fake::of(a)->text[0]);
    return 0.0;
}
int mxGetString(const mxArray* a, char* buf, mwSize n) {
    // Zero is refused before n - 1 is formed, which would otherwise turn into a huge length.
    if (fake::of(a)->cls != mxCHAR_CLASS || n == 0) return 1;
    size_t len = fake::of(a)->text.size() < static_cast<size_t>(n - 1) ? fake::of(a)->text.size() : static_cast<size_t>(n - 1);
    std::memcpy(buf, fake::of(a)->text.data(), len);
    buf[len] = '\0';
    // The size n includes the terminator: "backend" with n = 8 fits and returns 0, with n = 5 it
    // leaves "back" and returns 1.
    return fake::of(a)->text.size() + 1 > static_cast<size_t>(n) ? 1 : 0;
}
mxArray* mxGetCell(const mxArray* a, mwIndex i) { return fake::of(a)->cells.at(static_cast<size_t>(i)); }
// The element index is ignored, since a FakeArray holds one set of fields whatever its dims say.
mxArray* mxGetField(const mxArray* a, mwIndex, const char* key) {
    auto it = fake::of(a)->fields.find(key);
    return it == fake::of(a)->fields.end() ? nullptr : it->second;
}
int mxGetNumberOfFields(const mxArray* a) { return static_cast<int>(fake::of(a)->fields.size()); }
const char* mxGetFieldNameByNumber(const mxArray* a, int i) {
    const auto& fields = fake::of(a)->fields;
    if (i < 0 || static_cast<size_t>(i) >= fields.size()) return nullptr;
    // Numbers follow the map's sorted names, not the order in which a test listed them.
    return std::next(fields.begin(), i)->first.c_str();
}
mxArray* mxCreateString(const char* s) { return fake::str(s); }
mxArray* mxCreateNumericArray(mwSize ndims, const mwSize* dims, mxClassID cls, mxComplexity) {
    return fake::typed(cls, std::vector<mwSize>(dims, dims + ndims));
}
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity) { return fake::typed(mxDOUBLE_CLASS, {m, n}); }

}  // extern "C"
