# cmake -DMANIFEST=folder.cmake [-DSTAMP=folder.ok] -P check_layers.cmake
# Checks the quoted includes of one folder's files against the folders that
# each file may include (see Layers.cmake). An include that names a header of
# src/ outside them is an arrow that points up or sideways without a link:
# every one found is listed and the check fails; else STAMP is touched.
# An include found beside the including file is that folder's own.

cmake_minimum_required(VERSION 3.25)
include(${MANIFEST})
set(found)
foreach(group IN LISTS KIV_LAYER_GROUPS)
  set(who ${group})
  if(DEFINED KIV_LAYER_${group}_WHO)
    set(who "${KIV_LAYER_${group}_WHO}")
  endif()
  foreach(file IN LISTS KIV_LAYER_${group}_FILES)
    cmake_path(GET file PARENT_PATH here)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      if(EXISTS ${here}/${header} OR NOT EXISTS ${KIV_LAYER_SRC}/${header})
        continue()
      endif()
      cmake_path(GET header PARENT_PATH folder)
      cmake_path(NORMAL_PATH folder)
      string(REGEX REPLACE "/$" "" folder "${folder}")
      if(NOT folder IN_LIST KIV_LAYER_${group}_ALLOWED)
        set(rel ${file})
        cmake_path(IS_PREFIX KIV_LAYER_SRC ${file} NORMALIZE inside)
        if(inside)
          file(RELATIVE_PATH rel ${KIV_LAYER_SRC}/.. ${file})
        endif()
        list(APPEND found "  ${rel} includes \"${header}\": src/${folder} is not on the link line of ${who}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "Includes against the layers (link the folder if it lies below, "
                      "else reach it through a seam):\n${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
