# Compiler settings shared by every target and every build (native, asan,
# mingw32, mingw64). Targets link the interface library sormel_flags.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)

option(SORMEL_WERROR "Treat warnings as errors" OFF)
option(SORMEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SORMEL_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)

add_library(sormel_flags INTERFACE)
target_compile_options(sormel_flags INTERFACE -Wall -Wextra -Wshadow -Wno-missing-field-initializers)
if(SORMEL_WERROR)
  target_compile_options(sormel_flags INTERFACE -Werror)
endif()
if(SORMEL_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(sormel_flags INTERFACE ${_san})
  target_link_options(sormel_flags INTERFACE ${_san})
endif()
if(SORMEL_SANITIZE_THREAD)
  set(_tsan -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(sormel_flags INTERFACE ${_tsan})
  target_link_options(sormel_flags INTERFACE ${_tsan})
endif()
if(MINGW)
  # Windows builds carry the C and C++ runtimes inside every DLL and program
  # (libgcc, libstdc++ and, with the POSIX thread model, winpthread), so they
  # need nothing beyond Windows' own DLLs and ours. Windows' min and max
  # macros would clash with the standard library's.
  target_link_options(sormel_flags INTERFACE -static-libgcc -static-libstdc++ -static)
  target_compile_definitions(sormel_flags INTERFACE NOMINMAX)
endif()
