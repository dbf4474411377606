# zelsms_add_shared_variant(TARGET OUTPUT_DIR): the library built once more as libzelsms.so.1
# in OUTPUT_DIR, from zelsms_client's own sources, options and dependencies (so a file the
# library gains is in it too), for what loads it at run time: the Python package's tests and
# benchmarks, in a build whose library is otherwise the static archive.
function(zelsms_add_shared_variant target output_dir)
  find_package(CURL 7.85 REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  get_target_property(listed_sources zelsms_client SOURCES)
  set(sources)
  foreach(source IN LISTS listed_sources)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${PROJECT_SOURCE_DIR}/client/${source})
    endif()
    list(APPEND sources ${source})
  endforeach()
  add_library(${target} SHARED ${sources})
  foreach(property IN ITEMS INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
    get_target_property(value zelsms_client ${property})
    if(value)
      set_property(TARGET ${target} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME zelsms
    LIBRARY_OUTPUT_DIRECTORY ${output_dir}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  # The generated export header belongs to the static build, whose ZELSMS_EXPORT is empty; the
  # header lets the macro be given, as the shared build's would be.
  target_compile_definitions(${target} PRIVATE "ZELSMS_EXPORT=__attribute__((visibility(\"default\")))")
endfunction()
