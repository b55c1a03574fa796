# The grid's fence, read from the sources' includes: the folders below the
# readers (raster/, output/) include nothing of any reader's (sdts/,
# usgsdem/): they take the program's own height grid (raster/grid/), never
# a transfer's modules. Each crossing is named, and the check fails.
#   cmake -DSOURCE=<the src folder> -P reader_fence.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT IS_DIRECTORY "${SOURCE}")
  message(FATAL_ERROR "reader_fence.cmake: SOURCE=${SOURCE} is not a folder")
endif()
set(readers sdts usgsdem)
set(below raster output)
list(JOIN readers "|" reader_names)
set(crossings 0)
foreach(layer IN LISTS below)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${SOURCE}/${layer}/*.h" "${SOURCE}/${layer}/*.cpp")
  list(SORT files)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH name "${SOURCE}" "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      # "sdts/x.h", <sdts/x.h>, "../sdts/x.h", "../../sdts/x.h"
      if(line MATCHES "#[ \t]*include[ \t]*[<\"]((\\.\\./)*(${reader_names})/[^>\"]+)[>\"]")
        message(SEND_ERROR "${name} includes ${CMAKE_MATCH_1}: ${layer}/ takes the height grid, not a reader's modules")
        math(EXPR crossings "${crossings} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(crossings GREATER 0)
  message(FATAL_ERROR "${crossings} includes of a reader below the readers")
endif()
