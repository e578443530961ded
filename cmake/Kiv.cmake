# Helpers shared by every folder's CMakeLists.txt.

# kiv_library(NAME SOURCES src... [USES lib...])
# One static library per source folder. USES names the libraries of the
# layers below that this folder may call; arrows point down only.
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES;SYSTEM" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_USES} ${ARG_SYSTEM})
endfunction()

# kiv_program(NAME [DEST subdir] SOURCES src... USES lib...)
# A program of the product home, written to bin/ or the named subfolder.
function(kiv_program name)
  cmake_parse_arguments(ARG "" "DEST" "SOURCES;USES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_USES})
  if(ARG_DEST)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${KIV_HOME_DIR}/${ARG_DEST})
  endif()
endfunction()

# kiv_test(NAME SOURCES src... USES lib...)
# A GoogleTest program; every test case becomes one CTest test so that
# `ctest -j` runs them in parallel.
function(kiv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_USES} kiv_testkit GTest::gtest
                        GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${CMAKE_BINARY_DIR}/tests)
  # GCC 12 at -O3 reports overlaps and bounds inside the standard library's
  # string code that cannot happen; in test code they stay warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${name} PRIVATE -Wno-error=restrict -Wno-error=array-bounds
                           -Wno-error=stringop-overflow)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "KIV_TEST_HOME=${KIV_HOME_DIR}")
endfunction()

# kiv_taqen_library(NAME SOURCES file.tq... [INCLUDES dir...] [DESTINATION dir])
# Compiles each Taqen source with kiv_tqc and archives the object files with
# CMAKE_AR into lib/NAME.a of the product home (or into DESTINATION, for
# libraries that are not shipped).
function(kiv_taqen_library name)
  cmake_parse_arguments(ARG "" "DESTINATION" "SOURCES;INCLUDES" ${ARGN})
  if(NOT ARG_DESTINATION)
    set(ARG_DESTINATION ${KIV_HOME_DIR}/lib)
  endif()
  set(objects)
  set(includes)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND includes -I ${dir})
  endforeach()
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/taqen/${name}/${stem}.tqo)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/taqen/${name}
      COMMAND $<TARGET_FILE:kiv_tqc> ${includes} -o ${obj} ${abs}
      DEPENDS ${abs} kiv_tqc
      COMMENT "Compiling Taqen ${src}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(archive ${ARG_DESTINATION}/${name}.a)
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${CMAKE_AR} qc ${archive} ${objects}
    DEPENDS ${objects}
    COMMENT "Archiving Taqen library ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${archive})
endfunction()
