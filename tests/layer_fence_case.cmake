# One forged source tree for layer_fences.cmake: the file FROM holding one
# include of NAME (STYLE quote or angle), the file TARGET that it reaches,
# and the check run over the tree. With EXPECT, the check must fail and say
# EXPECT; without, it must pass.
#   cmake -DTREE=<folder> -DFROM=dialogue/driver.cpp -DNAME=output/x.h
#         -DSTYLE=quote -DTARGET=output/x.h [-DEXPECT=<regex>] -P layer_fence_case.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${TREE}")
if(STYLE STREQUAL "angle")
  set(spelt "<${NAME}>")
else()
  set(spelt "\"${NAME}\"")
endif()
file(WRITE "${TREE}/${TARGET}" "// reached\n")
# A line that only looks like an include is not one: a commented one of a
# header that exists, which would cross a fence from dialogue/ or platform/.
file(WRITE "${TREE}/cli/job.h" "// reached\n")
file(WRITE "${TREE}/${FROM}" "// #include \"cli/job.h\"\n#include <vector>\n#include ${spelt}\n")
execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE=${TREE} -P "${CMAKE_CURRENT_LIST_DIR}/layer_fences.cmake"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(said "${out}${err}")
if(DEFINED EXPECT AND NOT EXPECT STREQUAL "")
  if(status EQUAL 0)
    message(FATAL_ERROR "${FROM} including ${spelt} passed the fence check:\n${said}")
  endif()
  if(NOT said MATCHES "${EXPECT}")
    message(FATAL_ERROR "the fence check did not say '${EXPECT}':\n${said}")
  endif()
elseif(NOT status EQUAL 0)
  message(FATAL_ERROR "${FROM} including ${spelt} was refused:\n${said}")
endif()
