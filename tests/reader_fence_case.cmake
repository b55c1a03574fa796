# One forged source tree for reader_fence.cmake: the file FROM holding the
# line LINE, and the check run over it. With EXPECT, the check must fail and
# say EXPECT; without, it must pass.
#   cmake -DTREE=<folder> -DFROM=output/x.cpp "-DLINE=#include ..." [-DEXPECT=<regex>] -P reader_fence_case.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${TREE}")
file(WRITE "${TREE}/${FROM}" "#include <vector>\n${LINE}\n")
file(MAKE_DIRECTORY "${TREE}/raster" "${TREE}/output")
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE=${TREE} -P "${CMAKE_CURRENT_LIST_DIR}/reader_fence.cmake"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(said "${out}${err}")
if(DEFINED EXPECT AND NOT EXPECT STREQUAL "")
  if(status EQUAL 0)
    message(FATAL_ERROR "${FROM} with '${LINE}' passed the check:\n${said}")
  endif()
  if(NOT said MATCHES "${EXPECT}")
    message(FATAL_ERROR "the check did not say '${EXPECT}':\n${said}")
  endif()
elseif(NOT status EQUAL 0)
  message(FATAL_ERROR "${FROM} with '${LINE}' was refused:\n${said}")
endif()
