# cmake -DFILES=<files> -DLIBRARY_DIRS=<dirs> -P CheckRuntimeIncludes.cmake
# Fails, naming the file and the header, when one of FILES includes a header
# that lies under one of LIBRARY_DIRS.

list(JOIN LIBRARY_DIRS "|" dirs)
set(pattern "^[ \t]*#[ \t]*include[ \t]*[\"<]((${dirs})/[^\">]*)[\">]")
set(found)
foreach(file ${FILES})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "${pattern}")
      list(APPEND found "${file}: includes \"${CMAKE_MATCH_1}\"")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "the imported runtime includes library headers:\n${text}")
endif()
