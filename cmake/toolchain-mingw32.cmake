# Cross build for 32-bit Windows with MinGW-w64 (Debian g++-mingw-w64-i686):
# the product itself, Sormel.dll with the platform DLLs it imports from and
# the hotsync host. Programs run under Wine through wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SORMEL_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
