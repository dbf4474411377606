# Builds docs/cmake.md's FetchContent recipe as a user's project would, with this checkout as
# the fetched source (FETCHCONTENT_SOURCE_DIR_ZELSMS, so nothing is downloaded), and once more
# with add_subdirectory in place of FetchContent; each must define the library alone, as
# zelsms::client, run the small consumer program, and install nothing of this project.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/Common.cmake)

file(READ ${SOURCE_DIR}/docs/cmake.md readme)
string(REGEX MATCH "```cmake\n(include\\(FetchContent\\)[^`]*)```" found "${readme}")
if(NOT found)
  message(FATAL_ERROR "docs/cmake.md has no FetchContent recipe")
endif()
set(recipe "${CMAKE_MATCH_1}")
string(REGEX REPLACE "include\\(FetchContent\\).*FetchContent_MakeAvailable\\(zelsms\\)"
       "add_subdirectory(\${ZELSMS_CHECKOUT} zelsms)" subdirectory_recipe "${recipe}")

foreach(way IN ITEMS fetch subdirectory)
  set(project ${WORK_DIR}/${way})
  if(way STREQUAL fetch)
    set(lines "${recipe}")
  else()
    set(lines "${subdirectory_recipe}")
  endif()
  file(WRITE ${project}/CMakeLists.txt
       "cmake_minimum_required(VERSION 3.25)\nproject(my_program LANGUAGES CXX)\n${lines}")
  file(COPY ${SOURCE_DIR}/tests/package/consumer/main.cpp DESTINATION ${project})

  ask_for_targets(${project}/build)
  run(${CMAKE_COMMAND} -S ${project} -B ${project}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
      -DFETCHCONTENT_SOURCE_DIR_ZELSMS=${SOURCE_DIR} -DZELSMS_CHECKOUT=${SOURCE_DIR})
  expect_targets(${project}/build my_program zelsms_client)
  run(${CMAKE_COMMAND} --build ${project}/build --parallel)
  run(${project}/build/my_program)

  run(${CMAKE_COMMAND} --install ${project}/build --prefix ${project}/install)
  file(GLOB_RECURSE installed ${project}/install/*)
  if(installed)
    message(FATAL_ERROR "a project that builds zelsms within itself installed [${installed}]")
  endif()
endforeach()
