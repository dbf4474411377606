# Builds and installs the library the way the README says, into a private prefix, then
# configures, builds and runs a small consumer project that finds it with find_package(zelsms),
# and builds the README's example against it, so that what a user copies compiles; then
# builds the example once more with g++ and `pkg-config --static`, as a Make user of the
# static archive would, and against the build tree with the include folders the README names.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/Common.cmake)

write_readme_example(${SOURCE_DIR}/README.md ${WORK_DIR}/example/main.cpp)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DZELSMS_LIBRARY_ONLY=ON -DCMAKE_INSTALL_PREFIX=${WORK_DIR}/install -DCMAKE_INSTALL_LIBDIR=lib)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel)
# The README's line for the build tree, where the generated Export.h lies apart from the headers.
run(g++ -std=c++17 -I${SOURCE_DIR}/client/include -I${WORK_DIR}/build/client/include
    ${WORK_DIR}/example/main.cpp ${WORK_DIR}/build/client/libzelsms.a -lcurl -o ${WORK_DIR}/example/from_build_tree)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/install -DEXAMPLE_SOURCE=${WORK_DIR}/example/main.cpp)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${WORK_DIR}/consumer/consumer)

build_readme_example_with_pkg_config(${WORK_DIR}/install/lib/pkgconfig ${WORK_DIR}/pkg-config --static)
execute_process(COMMAND readelf -d ${WORK_DIR}/pkg-config/readme_example OUTPUT_VARIABLE needed)
if(needed MATCHES "libzelsms" OR NOT needed MATCHES "libcurl")
  message(FATAL_ERROR "the static example should hold the library and load libcurl:\n${needed}")
endif()
