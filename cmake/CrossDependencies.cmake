# Third-party parts of a cross build. The Windows compilers cannot use the
# build machine's libraries, and must not see its /usr/include, so:
#  - GoogleTest is built from Debian's sources (googletest package) with the
#    cross compiler, under the names that find_package(GTest) would give;
#  - CLI11, header only, is offered through a folder that holds nothing but
#    a link to its headers, with a package file of our own for find_package.
set(SORMEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
set(SORMEL_CLI11_HEADERS /usr/include/CLI CACHE PATH "CLI11 headers for the cross build")

if(SORMEL_TESTS)
  if(NOT EXISTS ${SORMEL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found at ${SORMEL_GOOGLETEST_SOURCE} "
                        "(install googletest, or set SORMEL_GOOGLETEST_SOURCE)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${SORMEL_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Newer GoogleTest releases name their targets GTest::... themselves.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

if(EXISTS ${SORMEL_CLI11_HEADERS}/CLI.hpp)
  set(_cross_include ${PROJECT_BINARY_DIR}/cross/include)
  set(_cross_packages ${PROJECT_BINARY_DIR}/cross/packages)
  file(MAKE_DIRECTORY ${_cross_include} ${_cross_packages})
  file(CREATE_LINK ${SORMEL_CLI11_HEADERS} ${_cross_include}/CLI SYMBOLIC)
  file(WRITE ${_cross_packages}/CLI11Config.cmake
       "if(NOT TARGET CLI11::CLI11)\n"
       "  add_library(CLI11::CLI11 INTERFACE IMPORTED)\n"
       "  set_target_properties(CLI11::CLI11 PROPERTIES\n"
       "    INTERFACE_INCLUDE_DIRECTORIES \"${_cross_include}\")\n"
       "endif()\n")
  set(CLI11_DIR ${_cross_packages} CACHE PATH "CLI11 package file of the cross build" FORCE)
endif()
