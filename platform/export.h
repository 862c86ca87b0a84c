// Marks the functions that a platform stand-in library offers to others.
// On Windows the .def files decide names and ordinals; this only makes the
// symbol visible (our shared libraries hide everything else).
#pragma once

#if defined(_WIN32)
#define SORMEL_PLATFORM_API
#else
#define SORMEL_PLATFORM_API __attribute__((visibility("default")))
#endif
