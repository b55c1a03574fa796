# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST): one line for each
# test that was skipped, with the reason it gave, so that a skip says why
# without -V.
#   cmake -DLOG=<build>/Testing/Temporary/LastTest.log -P print_skips.cmake
# The log is searched as one string: its lines hold brackets and semicolons,
# which a CMake list would split or join.
cmake_minimum_required(VERSION 3.20)
if(NOT EXISTS "${LOG}")
  return()
endif()
file(READ "${LOG}" log)
string(REPLACE "\r" "" log "${log}") # a Windows test writes CRLF
while(1)
  string(FIND "${log}" ": Skipped\n" at)
  if(at EQUAL -1)
    break()
  endif()
  # The test is the one whose "N/M Testing: NAME" line comes last before.
  string(SUBSTRING "${log}" 0 ${at} before)
  string(FIND "${before}" " Testing: " name_at REVERSE)
  set(name "a test")
  if(NOT name_at EQUAL -1)
    math(EXPR name_at "${name_at} + 10")
    string(SUBSTRING "${before}" ${name_at} -1 name)
    string(FIND "${name}" "\n" name_end)
    string(SUBSTRING "${name}" 0 ${name_end} name)
  endif()
  math(EXPR reason_at "${at} + 10")
  string(SUBSTRING "${log}" ${reason_at} -1 log)
  string(FIND "${log}" "\n" reason_end)
  string(SUBSTRING "${log}" 0 ${reason_end} reason)
  message("Skipped ${name}: ${reason}")
endwhile()
