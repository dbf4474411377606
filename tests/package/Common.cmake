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
