// The version data the shared object exports.
#include "kavrel.h"

extern "C" {

const int nVersion[4] = {2, 0, 33, 4};
const char *const strFileVer = "FileVersion: 2,0,33,4";
const char *const strRevision = "$Revision: 33$";

} // extern "C"
