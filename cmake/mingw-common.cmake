# What both MinGW-w64 toolchains share; SORMEL_MINGW_TRIPLET names the target.
#
# The "-posix" compilers use the POSIX thread model of libstdc++ (the C++
# thread library works); everything that model pulls in (winpthread) is
# linked statically together with libgcc and libstdc++, see SormelFlags.cmake,
# so the DLLs and programs need only Windows' own system DLLs and ours.
set(CMAKE_C_COMPILER ${SORMEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SORMEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${SORMEL_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${SORMEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test discovery and ctest run the Windows programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
