# The fences between the source folders, read from their includes:
#   - the dialogue (dialogue/) includes only platform/ and itself, so that
#     nothing the command line changes reaches its byte-exact output;
#   - nothing outside dialogue/ includes it but main.cpp, which starts it
#     when the program is given no arguments;
#   - platform/, the bottom layer, includes only itself: what the dialogue
#     reaches through it is still platform/;
#   - the folders below the readers (raster/, output/) include no reader
#     (sdts/, usgsdem/): they take the program's own height grid.
# An include is resolved as the compiler does with src/ on the include path:
# a quoted name beside the including file first, then under src/ ("../" and
# all); a name found in neither is a system or library header.
#   cmake -DSOURCE=<the src folder> -P layer_fences.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT IS_DIRECTORY "${SOURCE}")
  message(FATAL_ERROR "layer_fences.cmake: SOURCE=${SOURCE} is not a folder")
endif()
get_filename_component(source "${SOURCE}" ABSOLUTE)

# The folder of a file under src/ ("" for one at its top), or "outside".
function(layer_of path out)
  file(RELATIVE_PATH relative "${source}" "${path}")
  if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
    set(${out} outside PARENT_SCOPE)
  elseif(relative MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false "${source}/*.h" "${source}/*.cpp")
list(SORT files)
set(crossings 0)
set(scanned 0)
foreach(file IN LISTS files)
  file(RELATIVE_PATH name "${source}" "${file}")
  layer_of("${file}" from)
  get_filename_component(folder "${file}" DIRECTORY)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      continue()
    endif()
    set(style "${CMAKE_MATCH_1}")
    set(included "${CMAKE_MATCH_2}")
    set(target "")
    if(style STREQUAL "\"" AND EXISTS "${folder}/${included}")
      get_filename_component(target "${folder}/${included}" ABSOLUTE)
    elseif(EXISTS "${source}/${included}")
      get_filename_component(target "${source}/${included}" ABSOLUTE)
    endif()
    if(target STREQUAL "")
      continue() # the system's or a library's
    endif()
    math(EXPR scanned "${scanned} + 1")
    layer_of("${target}" to)
    file(RELATIVE_PATH shown "${source}" "${target}")
    set(why "")
    if(from STREQUAL "dialogue" AND NOT to STREQUAL "dialogue" AND NOT to STREQUAL "platform")
      set(why "the dialogue includes only platform/ and itself")
    elseif(from STREQUAL "platform" AND NOT to STREQUAL "platform")
      set(why "platform/ is the bottom layer and includes only itself")
    elseif(to STREQUAL "dialogue" AND NOT from STREQUAL "dialogue" AND NOT name STREQUAL "main.cpp")
      set(why "only main.cpp, which starts the dialogue, includes it from outside")
    elseif((from STREQUAL "raster" OR from STREQUAL "output") AND (to STREQUAL "sdts" OR to STREQUAL "usgsdem"))
      set(why "raster/ and output/ take the height grid (raster/grid/), never a reader's modules")
    endif()
    if(NOT why STREQUAL "")
      message(NOTICE "${name} includes ${shown}: ${why}")
      math(EXPR crossings "${crossings} + 1")
    endif()
  endforeach()
endforeach()

if(scanned EQUAL 0)
  message(FATAL_ERROR "no include of the program's own headers found under ${source}")
endif()
if(crossings GREATER 0)
  message(FATAL_ERROR "${crossings} include(s) cross the folders' fences")
endif()
message(STATUS "${scanned} includes of the program's own headers, none across a fence")
