# Every version a reader sees is project(VERSION)'s: the README's package files, the Debian
# changelog (which names them), and the manual pages (which take it when built).
# cmake -DSOURCE_DIR=... -DVERSION=... -P Versions.cmake
file(READ ${SOURCE_DIR}/README.md readme)
string(REGEX MATCHALL "[a-z0-9-]+_[0-9][0-9.]*_[a-z0-9]+\\.deb" debs "${readme}")
if(NOT debs)
  message(FATAL_ERROR "the README names no package file")
endif()
foreach(deb IN LISTS debs)
  string(REGEX REPLACE "^[a-z0-9-]+_([0-9.]+)_.*" "\\1" named "${deb}")
  if(NOT named STREQUAL VERSION)
    message(FATAL_ERROR "the README names ${deb}; the packages are at ${VERSION}")
  endif()
endforeach()

file(STRINGS ${SOURCE_DIR}/packaging/debian/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^zelsms \\(${VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog starts with \"${top}\", not version ${VERSION}")
endif()

foreach(page IN ITEMS cli/zelsms.1 sandbox/share/zelsms-sandbox.1)
  file(STRINGS ${SOURCE_DIR}/${page} header LIMIT_COUNT 1)
  if(NOT header MATCHES "\"zelsms @PROJECT_VERSION@\"")
    message(FATAL_ERROR "${page} should name its version as @PROJECT_VERSION@: ${header}")
  endif()
endforeach()
message(STATUS "${VERSION} everywhere: ${debs}")
