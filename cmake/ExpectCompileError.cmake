# cmake "-DCOMMAND=<compiler and arguments>" -DEXPECT=<text> -P ExpectCompileError.cmake
# Passes when the compile fails and its first error line contains EXPECT.

execute_process(COMMAND ${COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "compiled, but it must not")
endif()
string(REGEX MATCH "[^\n]*error: [^\n]*" first "${out}")
string(FIND "${first}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the first error does not name ${EXPECT}:\n${first}")
endif()
