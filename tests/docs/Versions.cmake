# Every version a reader sees is project(VERSION)'s: the package files that the README and
# docs/ name (docs/install.md's install line among them), the Debian changelog (which names
# them), and the manual pages (which take it when built).
# cmake -DSOURCE_DIR=... -DVERSION=... -P Versions.cmake
file(READ ${SOURCE_DIR}/docs/install.md install_page)
string(REGEX MATCHALL "[a-z0-9-]+_[0-9][0-9.]*_[a-z0-9]+\\.deb" debs "${install_page}")
if(NOT debs)
  message(FATAL_ERROR "docs/install.md names no package file")
endif()
file(GLOB pages ${SOURCE_DIR}/docs/*.md)
foreach(page IN ITEMS ${SOURCE_DIR}/README.md ${pages})
  file(READ ${page} text)
  string(REGEX MATCHALL "[a-z0-9-]+_[0-9][0-9.]*_[a-z0-9]+\\.deb" named_debs "${text}")
  foreach(deb IN LISTS named_debs)
    string(REGEX REPLACE "^[a-z0-9-]+_([0-9.]+)_.*" "\\1" named "${deb}")
    if(NOT named STREQUAL VERSION)
      message(FATAL_ERROR "${page} names ${deb}; the packages are at ${VERSION}")
    endif()
  endforeach()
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
