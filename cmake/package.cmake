# Installing Kelto on a Linux desktop: `cmake --install` and the Debian package
# (CPack, `make package`).
#
# The desktop entry, the AppStream metainfo and the package's values are
# generated when the build is configured, from config/app.json (product name,
# version, identifier, package name, bundle icons), the build settings and
# config/desktop/package.json (the texts). Installed, relative to the prefix:
#
#   bin/kelto
#   share/applications/<identifier>.desktop
#   share/metainfo/<identifier>.metainfo.xml
#   share/icons/hicolor/<size>/apps/<identifier>.png   (each PNG bundle icon)
#
# Installing and packaging take what has been built; they build nothing
# themselves (`make package` builds the app first), so packing a tree in which
# only `kelto` was built does not build the tests.
include(GNUInstallDirs)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KELTO_DESKTOP_DIR ${PROJECT_BINARY_DIR}/desktop)
set(_kelto_packaging_inputs
  ${PROJECT_SOURCE_DIR}/config/generate_packaging.py
  ${PROJECT_SOURCE_DIR}/config/generate_context.py
  ${PROJECT_SOURCE_DIR}/config/app.json
  ${PROJECT_SOURCE_DIR}/config/desktop/package.json
  ${PROJECT_BINARY_DIR}/config/generated/settings.json)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/config/generate_packaging.py
          --settings ${PROJECT_BINARY_DIR}/config/generated/settings.json
          --app ${PROJECT_SOURCE_DIR}/config/app.json
          --about ${PROJECT_SOURCE_DIR}/config/desktop/package.json
          --source-dir ${PROJECT_SOURCE_DIR}
          --homepage ${KELTO_PRODUCT_SITE}
          --output-dir ${KELTO_DESKTOP_DIR}
  RESULT_VARIABLE _kelto_status
  ERROR_VARIABLE _kelto_error)
if(NOT _kelto_status EQUAL 0)
  message(FATAL_ERROR "${_kelto_error}")
endif()
include(${KELTO_DESKTOP_DIR}/packaging.cmake)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kelto_packaging_inputs})
foreach(_kelto_icon ${KELTO_DESKTOP_ICONS})
  string(REPLACE "|" ";" _kelto_icon "${_kelto_icon}")
  list(GET _kelto_icon 0 _kelto_icon_file)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_kelto_icon_file})
endforeach()

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS kelto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KELTO_DESKTOP_DIR}/${KELTO_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KELTO_DESKTOP_DIR}/${KELTO_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(_kelto_icon ${KELTO_DESKTOP_ICONS})
  string(REPLACE "|" ";" _kelto_icon "${_kelto_icon}")
  list(GET _kelto_icon 0 _kelto_icon_file)
  list(GET _kelto_icon 1 _kelto_icon_size)
  install(FILES ${_kelto_icon_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_kelto_icon_size}/apps
          RENAME ${KELTO_IDENTIFIER}.png)
endforeach()

# The Debian package. Its dependencies are computed from the binary
# (dpkg-shlibdeps); the icon cache and the desktop database are refreshed by
# their own packages' triggers.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${KELTO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${KELTO_VERSION}")
set(CPACK_PACKAGE_VENDOR "${KELTO_PRODUCT_NAME}")
set(CPACK_PACKAGE_CONTACT "${KELTO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${KELTO_PACKAGE_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION "${KELTO_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELTO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "${KELTO_PACKAGE_SECTION}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KELTO_PRODUCT_SITE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
