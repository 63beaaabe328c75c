// The version data the shared object exports, made from the build's one
// version (project() in CMakeLists.txt, given as KAVREL_BUILD_VERSION).
#include "kavrel.h"

#ifndef KAVREL_BUILD_VERSION
#error "KAVREL_BUILD_VERSION (major,minor,revision,build) comes from the build"
#endif

#define KAVREL_TEXT_OF(...) #__VA_ARGS__
#define KAVREL_TEXT(...) KAVREL_TEXT_OF(__VA_ARGS__)
#define KAVREL_THIRD_OF(a, b, c, d) c
#define KAVREL_THIRD(...) KAVREL_THIRD_OF(__VA_ARGS__)

namespace {
constexpr int kVersion[4] = {KAVREL_BUILD_VERSION};
} // namespace

// The header is installed and read without the build: its macros are
// written out there, and a header that has fallen behind the build stops
// the library from compiling.
static_assert(
    kVersion[0] == KAVREL_VERSION_MAJOR && kVersion[1] == KAVREL_VERSION_MINOR &&
        kVersion[2] == KAVREL_VERSION_PATCH,
    "the version macros of include/kavrel.h differ from project(VERSION) in CMakeLists.txt");

extern "C" {

const int nVersion[4] = {KAVREL_BUILD_VERSION};
const char *const strFileVer = "FileVersion: " KAVREL_TEXT(KAVREL_BUILD_VERSION);
const char *const strRevision = "$Revision: " KAVREL_TEXT(KAVREL_THIRD(KAVREL_BUILD_VERSION)) "$";

} // extern "C"
