# Builds the library as a shared object the way a Debian package would, installs it, checks
# its SONAME, that it exports the zelsms:: API alone (no libcurl, nlohmann-json or
# zelsms::detail symbol) and exactly what the symbols file lists, runs the consumer project
# against it, and builds the README's example with a plain g++ and pkg-config.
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

# An ABI change fails here, not on a user's machine: the exported symbols must be exactly
# those the symbols file lists (new ones are added to it with the version that adds them).
find_program(DPKG_GENSYMBOLS dpkg-gensymbols REQUIRED)
file(MAKE_DIRECTORY ${WORK_DIR}/symbols/usr/lib)
file(COPY ${WORK_DIR}/install/lib/libzelsms.so.1 ${WORK_DIR}/install/lib/libzelsms.so.${ZELSMS_VERSION}
     DESTINATION ${WORK_DIR}/symbols/usr/lib)
run(${DPKG_GENSYMBOLS} -plibzelsms1 -v${ZELSMS_VERSION} -P${WORK_DIR}/symbols
    -I${SOURCE_DIR}/packaging/debian/libzelsms1.symbols -O${WORK_DIR}/symbols/found.symbols -c4)

# The README's first C++ block, built as a Make user would.
build_readme_example_with_pkg_config(${WORK_DIR}/install/lib/pkgconfig ${WORK_DIR}/example "")
execute_process(COMMAND readelf -d ${WORK_DIR}/example/readme_example OUTPUT_VARIABLE needed)
if(NOT needed MATCHES "libzelsms\\.so\\.1")
  message(FATAL_ERROR "the example does not load libzelsms.so.1")
endif()

# The C interface's example, built as a C user of the package would.
build_c_example_with_pkg_config(${WORK_DIR}/install/lib/pkgconfig ${WORK_DIR}/c-example)
execute_process(COMMAND readelf -d ${WORK_DIR}/c-example/c_example OUTPUT_VARIABLE needed)
if(NOT needed MATCHES "libzelsms\\.so\\.1")
  message(FATAL_ERROR "the C example does not load libzelsms.so.1")
endif()
