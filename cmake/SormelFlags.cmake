# Compiler settings shared by every target and every build (native, asan,
# mingw32). Targets link the interface library sormel_flags.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)

option(SORMEL_WERROR "Treat warnings as errors" OFF)
option(SORMEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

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
