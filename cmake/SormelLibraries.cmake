# One way to make each kind of library of the tree.
#
# sormel_add_layer(NAME SOURCES... [LINKS layers or libraries...]):
#   a layer's static library; it links only what is below it (LINKS).
# sormel_add_shared_standin(NAME SOURCES... [WINDOWS_NAME name] [DEF file]):
#   a platform library that the conduit loads beside itself (a shared
#   library; on Windows named as the platform's DLL, its exports and
#   ordinals from a .def file).
function(sormel_add_layer name)
  cmake_parse_arguments(L "" "" "LINKS" ${ARGN})
  add_library(${name} STATIC ${L_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC sormel_flags ${L_LINKS})
endfunction()

function(sormel_add_shared_standin name)
  cmake_parse_arguments(S "" "WINDOWS_NAME;DEF" "" ${ARGN})
  add_library(${name} SHARED ${S_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE sormel_flags)
  if(WIN32)
    if(S_DEF)
      target_sources(${name} PRIVATE ${S_DEF})
    endif()
    if(S_WINDOWS_NAME)
      set_target_properties(${name} PROPERTIES OUTPUT_NAME ${S_WINDOWS_NAME} PREFIX "")
    endif()
  endif()
  # Installed beside the conduit, each finds the others beside itself.
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          LIBRARY DESTINATION ${SORMEL_INSTALL_LIBDIR})
endfunction()
