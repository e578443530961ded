# cmake -DLAYERS=<build>/layers -DCHECK=<source>/cmake/check_layers.cmake
#       -DWORK=<scratch dir> -P planted_include.cmake
# Plants one file at a time into a folder's real manifest and runs the
# build's include check on it: an include of a folder above or beside that
# the link line does not name fails it, naming the file and the header; own,
# lower and neighbouring files pass.
cmake_minimum_required(VERSION 3.25)

# folder manifest | the planted include | fails
set(cases
    "util|mgrs/core/method.h|1"   # up: the managers over the base layer
    "util|crfc/rfc.h|1"           # up: messaging over the base layer
    "dbi|dbutil/dbu.h|1"          # beside: two storage folders, no link
    "tqc_exec|hosts/tqcintr.h|1"  # up: a program's header in the executor
    "util|emi/emi.h|0"            # down, on the link line
    "dbi|kestrion/engine.h|0"     # down, through dba
    "dbi|dbi/dbs.h|0"             # its own folder
    "util|near.h|0")              # beside the including file
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/near.h "// a neighbour of the planted file\n")
set(failures)
set(n 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 folder)
  list(GET c 1 header)
  list(GET c 2 fails)
  math(EXPR n "${n} + 1")
  if(NOT EXISTS ${LAYERS}/${folder}.cmake)
    list(APPEND failures "no manifest ${folder}.cmake: the build does not check that folder")
    continue()
  endif()
  # The folder's own manifest, with the planted file as one more source of
  # its library: what that library links decides.
  include(${LAYERS}/${folder}.cmake)
  list(GET KIV_LAYER_GROUPS 0 group)
  set(planted ${WORK}/planted${n}.cpp)
  file(WRITE ${planted} "#include <string>\n#include \"${header}\"\n")
  file(WRITE ${WORK}/case${n}.cmake
       "set(KIV_LAYER_SRC \"${KIV_LAYER_SRC}\")\n"
       "set(KIV_LAYER_GROUPS ${group})\n"
       "set(KIV_LAYER_${group}_FILES \"${planted}\")\n"
       "set(KIV_LAYER_${group}_ALLOWED \"${KIV_LAYER_${group}_ALLOWED}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${WORK}/case${n}.cmake
                          -DSTAMP=${WORK}/case${n}.ok -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(fails)
    if(rc EQUAL 0 OR EXISTS ${WORK}/case${n}.ok)
      list(APPEND failures "${folder} including ${header} passed the check")
    elseif(NOT out MATCHES "planted${n}.cpp includes \"${header}\"")
      list(APPEND failures "${folder} including ${header} failed without naming it: ${out}")
    endif()
  elseif(NOT rc EQUAL 0 OR NOT EXISTS ${WORK}/case${n}.ok)
    list(APPEND failures "${folder} including ${header} failed the check: ${out}")
  endif()
endforeach()

# The real tree passes: every folder's check has run in the build.
file(GLOB manifests ${LAYERS}/*.cmake)
foreach(m IN LISTS manifests)
  string(REGEX REPLACE "\\.cmake$" ".ok" stamp "${m}")
  if(NOT EXISTS ${stamp})
    list(APPEND failures "${m}: the build has not passed its check")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
