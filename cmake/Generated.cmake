# Generated types: one description per type-definition unit
# (types/<Unit>/<Unit>.json or tables/<Unit>/<Unit>.json) is turned into a
# header and a source at build time by tools/vedegen.py. The units register
# their type modules at load in the order below, from one array.

set(VEDE_UNIT_ORDER
  BridgingCommonTypes CosToTcProfileTypes Fe1600Constants Fe3200Constants
  Jericho2InternalHeaders LatencyCounterTable LearnPayloadContext LifTypes
  LlvpIvecTypes MaxQueueSizeCounterTable MplsLfibVirtualPortMap PortMapUtils Prge
  Ramon3Constants RamonConstants VedeActionProfileTypes VedeCmicDmaTypes
  VedeCounterHwKey VedeQosVaroTypes VedeRecircPortTypes Srv6CountersHwKeyMapTable
  SubIntfOutLifVaroTypes)

set(VEDE_GENERATOR ${CMAKE_SOURCE_DIR}/tools/vedegen.py)
file(GLOB VEDE_GENERATOR_MODULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/vedegen/*.py)
set(VEDE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# Generates one unit into <generated>/<reldir>; appends the source to `out`.
function(vede_generate_unit desc reldir out)
  get_filename_component(unit ${desc} NAME_WE)
  set(dir ${VEDE_GENERATED_DIR}/${reldir})
  set(outputs ${dir}/${unit}.gen.h ${dir}/${unit}.gen.cpp)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${Python3_EXECUTABLE} ${VEDE_GENERATOR} unit ${desc} ${dir} ${ARGN}
    DEPENDS ${desc} ${VEDE_GENERATOR} ${VEDE_GENERATOR_MODULES}
    COMMENT "Generating ${unit}")
  set(${out} ${${out}} ${outputs} PARENT_SCOPE)
endfunction()

set(_vede_units)
foreach(unit ${VEDE_UNIT_ORDER})
  foreach(top types tables)
    set(desc ${CMAKE_SOURCE_DIR}/${top}/${unit}/${unit}.json)
    if(EXISTS ${desc})
      vede_generate_unit(${desc} ${top}/${unit} VEDE_GENERATED_SOURCES)
      list(APPEND _vede_units ${unit})
    endif()
  endforeach()
endforeach()

# Imported libraries: one description per library (platform/<Lib>/<Lib>.json)
# gives its type modules' declarations (a header the runtime's own header
# includes; it includes runtime headers only) and their records (a source of
# this library, on the type framework; the modules register themselves).
file(GLOB VEDE_LIBRARY_DESCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/*/*.json)
set(VEDE_IMPORTED_HEADERS)
foreach(desc ${VEDE_LIBRARY_DESCS})
  get_filename_component(lib ${desc} NAME_WE)
  set(dir ${VEDE_GENERATED_DIR}/platform/${lib})
  add_custom_command(
    OUTPUT ${dir}/${lib}.gen.h ${dir}/${lib}.gen.cpp
    COMMAND ${Python3_EXECUTABLE} ${VEDE_GENERATOR} library ${desc} ${dir}
    DEPENDS ${desc} ${VEDE_GENERATOR} ${VEDE_GENERATOR_MODULES}
    COMMENT "Generating the ${lib} type modules")
  list(APPEND VEDE_IMPORTED_HEADERS ${dir}/${lib}.gen.h)
  list(APPEND VEDE_GENERATED_SOURCES ${dir}/${lib}.gen.cpp)
endforeach()

set(_vede_registration ${VEDE_GENERATED_DIR}/types/Registration.gen.cpp)
add_custom_command(
  OUTPUT ${_vede_registration}
  COMMAND ${Python3_EXECUTABLE} ${VEDE_GENERATOR} registration ${_vede_registration} ${_vede_units}
  DEPENDS ${VEDE_GENERATOR} ${VEDE_GENERATOR_MODULES} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Generating the registration of the type modules")
list(APPEND VEDE_GENERATED_SOURCES ${_vede_registration})

# Units that only tests use (tests/<dir>/*.json) are generated the same way,
# register themselves, and are added to their test program once it exists.
file(GLOB _vede_test_descs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*/*.json)
foreach(desc ${_vede_test_descs})
  get_filename_component(dir ${desc} DIRECTORY)
  get_filename_component(name ${dir} NAME)
  set(srcs)
  vede_generate_unit(${desc} tests/${name} srcs --self-register)
  set_property(GLOBAL APPEND PROPERTY VEDE_TEST_UNIT_DIRS ${name})
  set_property(GLOBAL APPEND PROPERTY VEDE_TEST_UNIT_SOURCES_${name} ${srcs})
endforeach()
if(_vede_test_descs)
  set(_all)
  get_property(_dirs GLOBAL PROPERTY VEDE_TEST_UNIT_DIRS)
  foreach(name ${_dirs})
    get_property(s GLOBAL PROPERTY VEDE_TEST_UNIT_SOURCES_${name})
    list(APPEND _all ${s})
  endforeach()
  add_custom_target(vede_test_units DEPENDS ${_all})
endif()

function(_vede_attach_test_units)
  get_property(dirs GLOBAL PROPERTY VEDE_TEST_UNIT_DIRS)
  foreach(name ${dirs})
    if(TARGET test_${name})
      get_property(s GLOBAL PROPERTY VEDE_TEST_UNIT_SOURCES_${name})
      target_sources(test_${name} PRIVATE ${s})
      target_include_directories(test_${name} PRIVATE ${VEDE_GENERATED_DIR}/tests/${name})
      add_dependencies(test_${name} vede_test_units)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _vede_attach_test_units)
