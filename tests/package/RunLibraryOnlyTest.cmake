# Configures a build folder as ./test.sh does (everything, tests included), then again with
# ZELSMS_LIBRARY_ONLY=ON, which must leave the library alone although the cache still says
# the rest is wanted, and once more with it OFF, which must bring the rest back.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/Common.cmake)

set(build ${WORK_DIR}/build)
set(everything zelsms zelsms-sandbox zelsmsHttpRequest client_tests zelsms_client)
foreach(library_only IN ITEMS "" OFF ON OFF)
  ask_for_targets(${build})
  if(library_only STREQUAL "")
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DZELSMS_BUILD_TESTS=ON)
  else()
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -DZELSMS_LIBRARY_ONLY=${library_only})
  endif()
  if(library_only)
    expect_targets(${build} zelsms_client)
  else()
    configured_targets(${build} found)
    foreach(target IN LISTS everything)
      if(NOT target IN_LIST found)
        message(FATAL_ERROR "with ZELSMS_LIBRARY_ONLY '${library_only}' there is no ${target}")
      endif()
    endforeach()
  endif()
endforeach()
