# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST): the note each
# skipped test left, with the reason it gave, so that a skip says why without
# -V. Before the tests (CTEST_CUSTOM_PRE_TEST) the notes of the last run go.
#   cmake -DNOTES=<build>/Testing/skipped [-DCLEAR=ON] -P print_skips.cmake
cmake_minimum_required(VERSION 3.20)
if(CLEAR)
  file(REMOVE_RECURSE "${NOTES}")
  return()
endif()
file(GLOB notes "${NOTES}/*.txt")
list(SORT notes)
foreach(note IN LISTS notes)
  file(READ "${note}" text)
  string(STRIP "${text}" text)
  message("${text}")
endforeach()
