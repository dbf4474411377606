# Helpers for the package tests' scripts.

# Runs a command and stops the test when it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

# Writes the README's first C++ block to `path`, so that what a user copies is what is built.
function(write_readme_example readme path)
  file(READ ${readme} text)
  string(FIND "${text}" "```cpp\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "README.md has no C++ example")
  endif()
  math(EXPR start "${start} + 7")
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "```" length)
  string(SUBSTRING "${rest}" 0 ${length} example)
  file(WRITE ${path} "${example}")
endfunction()

# Builds the README's example into `dir`/readme_example with a plain g++ and the flags that
# `pkg-config [--static] --cflags --libs zelsms` gives from `pc_dir`, as a Make user would.
function(build_readme_example_with_pkg_config pc_dir dir static)
  write_readme_example(${SOURCE_DIR}/README.md ${dir}/main.cpp)
  find_program(PKG_CONFIG pkg-config REQUIRED)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} ${PKG_CONFIG} ${static} --cflags --libs zelsms
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT flags MATCHES "-lzelsms")
    message(FATAL_ERROR "pkg-config ${static} does not give zelsms: ${flags}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(g++ -std=c++17 ${dir}/main.cpp ${flags} -o ${dir}/readme_example)
endfunction()

# Asks CMake's file API for the targets that the next configure of `build_dir` defines; call
# it before configuring.
function(ask_for_targets build_dir)
  file(WRITE ${build_dir}/.cmake/api/v1/query/codemodel-v2 "")
endfunction()

# Sets `var` to the sorted names of the targets that the last configure of `build_dir` defined
# (after ask_for_targets), whatever the generator.
function(configured_targets build_dir var)
  set(reply ${build_dir}/.cmake/api/v1/reply)
  file(GLOB indexes ${reply}/index-*.json)
  list(SORT indexes)
  list(POP_BACK indexes index)
  if(NOT index)
    message(FATAL_ERROR "CMake wrote no file API reply in ${build_dir}")
  endif()
  file(READ ${index} text)
  string(JSON codemodel GET "${text}" reply codemodel-v2 jsonFile)
  file(READ ${reply}/${codemodel} text)
  string(JSON count LENGTH "${text}" configurations 0 targets)
  set(names "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON name GET "${text}" configurations 0 targets ${i} name)
      list(APPEND names ${name})
    endforeach()
  endif()
  list(SORT names)
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

# Stops the test unless the last configure of `build_dir` defined exactly the targets named.
function(expect_targets build_dir)
  configured_targets(${build_dir} found)
  set(wanted ${ARGN})
  list(SORT wanted)
  if(NOT found STREQUAL wanted)
    message(FATAL_ERROR "${build_dir} defines the targets [${found}], not [${wanted}]")
  endif()
endfunction()

# Builds the C program of docs/c-interface.md into `dir`/c_example with a plain cc, as C99 with
# every warning an error, and the flags that `pkg-config --cflags --libs zelsms` gives from
# `pc_dir`: the C interface's header comes with the package.
function(build_c_example_with_pkg_config pc_dir dir)
  file(READ ${SOURCE_DIR}/docs/c-interface.md text)
  string(FIND "${text}" "```c\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "docs/c-interface.md has no C example")
  endif()
  math(EXPR start "${start} + 5")
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "```" length)
  string(SUBSTRING "${rest}" 0 ${length} example)
  file(WRITE ${dir}/main.c "${example}")
  find_program(PKG_CONFIG pkg-config REQUIRED)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} ${PKG_CONFIG} --cflags --libs zelsms
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not give zelsms")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(cc -std=c99 -Wall -Wextra -pedantic -Werror ${dir}/main.c ${flags} -o ${dir}/c_example)
endfunction()
