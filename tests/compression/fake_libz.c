/* Stand-in for the system zlib with entry points left out or a foreign
   version, to check how the loader refuses it. Built three ways by the
   tests' CMakeLists (FAKE_NO_PRIME, FAKE_NO_BOUND, FAKE_VERSION). */
#ifndef FAKE_VERSION
#define FAKE_VERSION "1.2.13"
#endif
const char* zlibVersion(void) { return FAKE_VERSION; }
int deflateInit2_(void) { return -2; }
int deflate(void) { return -2; }
int deflateEnd(void) { return 0; }
int deflateReset(void) { return -2; }
#ifndef FAKE_NO_BOUND
unsigned long deflateBound(void) { return 0; }
#endif
int inflateInit2_(void) { return -2; }
int inflate(void) { return -2; }
int inflateEnd(void) { return 0; }
int inflateSetDictionary(void) { return -2; }
#ifndef FAKE_NO_PRIME
int inflatePrime(void) { return -2; }
#endif
