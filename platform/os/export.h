// Marks the functions that a shared library of ours (a platform stand-in,
// the conduit) offers to others.
// On Windows the .def files decide names and ordinals; this only makes the
// symbol visible (our shared libraries hide everything else).
#pragma once

#if defined(_WIN32)
#define SORMEL_EXPORT
#else
#define SORMEL_EXPORT __attribute__((visibility("default")))
#endif
#define SORMEL_PLATFORM_API SORMEL_EXPORT
