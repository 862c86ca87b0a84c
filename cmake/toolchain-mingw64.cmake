# Cross build for 64-bit Windows with MinGW-w64 (Debian g++-mingw-w64-x86-64):
# the same sources as the 32-bit product, built so that the whole suite can
# run under a 64-bit-only Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SORMEL_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
