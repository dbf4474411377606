# Builds the library as a shared object the way a Debian package would, installs it, checks
# its SONAME and that it exports the zelsms:: API alone (no libcurl, nlohmann-json or
# zelsms::detail symbol), runs the consumer project against it, and builds the README's
# example with a plain g++ and pkg-config.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/Common.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DZELSMS_LIBRARY_ONLY=ON -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/install
    -DCMAKE_INSTALL_LIBDIR=lib)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/build)

set(library ${WORK_DIR}/install/lib/libzelsms.so.1)
execute_process(COMMAND readelf -d ${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[libzelsms\\.so\\.1\\]")
  message(FATAL_ERROR "libzelsms.so.1 does not carry the SONAME libzelsms.so.1")
endif()

execute_process(COMMAND nm -D --defined-only -C ${library} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm could not read ${library}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(api 0)
foreach(line IN LISTS symbols)
  if(line MATCHES "curl|nlohmann|zelsms::detail")
    message(FATAL_ERROR "exported, and not part of the API: ${line}")
  endif()
  if(line MATCHES " zelsms::")
    math(EXPR api "${api} + 1")
  endif()
endforeach()
if(api LESS 30)
  message(FATAL_ERROR "only ${api} zelsms:: symbols exported; the API is missing")
endif()
message(STATUS "${api} zelsms:: symbols exported, none of libcurl, nlohmann-json or zelsms::detail")

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/install -DEXAMPLE_SOURCE=${SOURCE_DIR}/tests/package/consumer/main.cpp)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${WORK_DIR}/install/lib ${WORK_DIR}/consumer/consumer)

# The README's first C++ block, built as a Make user would.
write_readme_example(${SOURCE_DIR}/README.md ${WORK_DIR}/example/main.cpp)
find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${WORK_DIR}/install/lib/pkgconfig
          ${PKG_CONFIG} --cflags --libs zelsms
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT flags MATCHES "-lzelsms")
  message(FATAL_ERROR "pkg-config does not give zelsms: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(g++ -std=c++17 ${WORK_DIR}/example/main.cpp ${flags} -o ${WORK_DIR}/example/readme_example)
execute_process(COMMAND readelf -d ${WORK_DIR}/example/readme_example OUTPUT_VARIABLE needed)
if(NOT needed MATCHES "libzelsms\\.so\\.1")
  message(FATAL_ERROR "the example does not load libzelsms.so.1")
endif()
