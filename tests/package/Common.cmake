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
