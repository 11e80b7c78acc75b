# The line between the imported runtime and the library: no runtime file may
# include a header of the library. Checked as a test, so the line holds in
# every build that runs the tests; a second test proves that the check fails
# on a file that crosses it.

set(VEDE_LIBRARY_HEADER_DIRS base types Varo VaroCore VorlVaro tables)
set(_vede_boundary_check ${CMAKE_SOURCE_DIR}/cmake/CheckRuntimeIncludes.cmake)

add_test(NAME RuntimeBoundary.IncludesNoLibraryHeader
         COMMAND ${CMAKE_COMMAND} "-DFILES=${VEDE_RUNTIME_FILES};${VEDE_IMPORTED_HEADERS}"
                 "-DLIBRARY_DIRS=${VEDE_LIBRARY_HEADER_DIRS}" -P ${_vede_boundary_check})
add_test(NAME RuntimeBoundary.CheckFailsOnALibraryInclude
         COMMAND ${CMAKE_COMMAND}
                 "-DFILES=${CMAKE_SOURCE_DIR}/tests/platform/fixtures/ReachesIntoLibrary.h"
                 "-DLIBRARY_DIRS=${VEDE_LIBRARY_HEADER_DIRS}" -P ${_vede_boundary_check})
set_tests_properties(RuntimeBoundary.CheckFailsOnALibraryInclude PROPERTIES
                     PASS_REGULAR_EXPRESSION "ReachesIntoLibrary.h: includes[ \n]+\"VaroCore/HashMapCommon.h\"")
