# Runs a small project's tests, each skipping in one of the ways this project's tests do,
# through CTest with a JUnit report, and checks that tests/report-skipped.sh names exactly
# the skipped ones, each with the reason it printed.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/report-skipped/sample -B ${WORK_DIR}
                -G ${GENERATOR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the sample project did not configure")
endif()
# One of the sample's tests fails on purpose, so CTest's own status says nothing here.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR} --output-junit ${WORK_DIR}/junit.xml
                OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND ${SOURCE_DIR}/tests/report-skipped.sh ${WORK_DIR}/junit.xml
                OUTPUT_VARIABLE report RESULT_VARIABLE result)
set(expected [[
  Suite.SkipsLikeGoogleTest: locale 'xx_XX.UTF-8' is <missing> & so
  Probe.SkipsByItsCode: no private network namespace here (needs root)
  Probe.SkipsSilently: SKIP_RETURN_CODE=77
]])
if(NOT result EQUAL 0 OR NOT report STREQUAL expected)
  message(FATAL_ERROR "tests/report-skipped.sh (status ${result}) said:\n${report}\ninstead of:\n${expected}")
endif()
