/*
 * kavreld: the host process of the launcher. It has no main of its own: the
 * dynamic linker binds the start-up code's call of main to the one that
 * libkavrel.so exports, which does all the work.
 */
#include "kavrel.h"

/* Referenced so that the link keeps libkavrel.so as a dependency even under
 * --as-needed; main itself is bound at run time. */
const int *const kavreld_version = nVersion;
