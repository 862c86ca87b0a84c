# The step-by-step routes the tests and the benchmarks hold the conduit's
# short ones to, as a library of their own: bench/ and tests/ both take it in
# (the benchmarks come first), it is made once.
include_guard(GLOBAL)
add_library(sormel_reference STATIC ${CMAKE_CURRENT_LIST_DIR}/datetime_reference.cpp)
target_include_directories(sormel_reference PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sormel_reference PUBLIC sormel_timecal)
