# The Debian package: `cpack -G DEB` in the build folder makes one .deb of the
# Linux programs and what a desktop needs around them:
#   /usr/bin/quelvar-flash, /usr/bin/quelvar-updater
#   /usr/lib/udev/rules.d/70-quelvar-mouse.rules, reloaded by postinst/postrm where udev runs
#   the desktop entry, the icon at its hicolor sizes (out of app/win32/updater.ico),
#   the AppStream metainfo, the manual pages, copyright and changelog.
# Its dependencies are computed from the binaries by dpkg-shlibdeps. It
# recommends Qt's Wayland platform (qt6-wayland), which Debian's Qt does not
# bring itself: with it the window runs natively on a Wayland desktop, without
# it only through XWayland, or not at all where there is no X server.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
find_program(QUELVAR_ICOTOOL icotool)
find_program(QUELVAR_GZIP gzip)
if(NOT QUELVAR_ICOTOOL OR NOT QUELVAR_GZIP)
  message(WARNING "icotool (icoutils) or gzip not found (tools/deps/package.txt): no Debian package")
  return()
endif()

include(GNUInstallDirs)

set(QUELVAR_PACKAGE_NAME quelvar-updater)
set(QUELVAR_PACKAGE_MAINTAINER "Orvalen Quelvar developers <quelvar-developers@orvalen.invalid>")
# The date of this version, in the changelog and the metainfo.
set(QUELVAR_RELEASE_DATE 2026-12-16)
set(QUELVAR_RELEASE_DATE_RFC2822 "Wed, 16 Dec 2026 00:00:00 +0000")
set(QUELVAR_APP_ID org.orvalen.QuelvarUpdater)
# The metainfo's modalias names the vendor ID as four upper-case hex digits.
math(EXPR _vendor "${QUELVAR_VENDOR_ID} + 0x10000" OUTPUT_FORMAT HEXADECIMAL)
string(SUBSTRING "${_vendor}" 3 4 QUELVAR_UDEV_VENDOR_ID_UPPER)
string(TOUPPER "${QUELVAR_UDEV_VENDOR_ID_UPPER}" QUELVAR_UDEV_VENDOR_ID_UPPER)

set(_source ${PROJECT_SOURCE_DIR}/data/linux)
set(_out ${PROJECT_BINARY_DIR}/data/linux/package)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/${QUELVAR_PACKAGE_NAME})
configure_file(${_source}/${QUELVAR_APP_ID}.metainfo.xml.in ${_out}/${QUELVAR_APP_ID}.metainfo.xml @ONLY)
# The version has no Debian revision: a native package, whose changelog is
# changelog.gz.
configure_file(${_source}/package/changelog.in ${_out}/changelog @ONLY)
configure_file(${_source}/quelvar-flash.1.in ${_out}/quelvar-flash.1 @ONLY)
configure_file(${_source}/quelvar-updater.1.in ${_out}/quelvar-updater.1 @ONLY)

# Compressed as Debian wants them, reproducibly (-n: no name or time stamp).
set(_compressed "")
foreach(file quelvar-flash.1 quelvar-updater.1 changelog)
  add_custom_command(OUTPUT ${_out}/${file}.gz
                     COMMAND ${QUELVAR_GZIP} -9nc ${_out}/${file} > ${_out}/${file}.gz
                     DEPENDS ${_out}/${file} VERBATIM)
  list(APPEND _compressed ${_out}/${file}.gz)
endforeach()

# The icon's sizes, taken out of the committed .ico.
set(QUELVAR_ICON_SIZES 16 32 48 64 128)
set(_icons "")
set(_index 1)
foreach(size IN LISTS QUELVAR_ICON_SIZES)
  set(_png ${_out}/icons/${size}x${size}/apps/${QUELVAR_APP_ID}.png)
  add_custom_command(OUTPUT ${_png}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}/icons/${size}x${size}/apps
                     COMMAND ${QUELVAR_ICOTOOL} -x --index=${_index} --width=${size} --height=${size} -o ${_png}
                             ${PROJECT_SOURCE_DIR}/app/win32/updater.ico
                     DEPENDS ${PROJECT_SOURCE_DIR}/app/win32/updater.ico VERBATIM)
  list(APPEND _icons ${_png})
  install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  math(EXPR _index "${_index} + 1")
endforeach()
add_custom_target(quelvar_package_files ALL DEPENDS ${_compressed} ${_icons})

install(FILES ${QUELVAR_UDEV_RULE} DESTINATION lib/udev/rules.d)
install(FILES ${_source}/${QUELVAR_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_out}/${QUELVAR_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_out}/quelvar-flash.1.gz ${_out}/quelvar-updater.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_source}/package/copyright ${_out}/changelog.gz DESTINATION ${_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUELVAR_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Orvalen)
set(CPACK_PACKAGE_CONTACT ${QUELVAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the Orvalen Quelvar USB mouse")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUELVAR_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-wayland)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The synopsis is the summary above; cpack indents these lines and marks the
# empty one as a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Installs the firmware built into it into an Orvalen Quelvar USB mouse over
HID: quelvar-updater is the updater window, quelvar-flash the same update
from a terminal or a script, with a list of the connected mice and output
in JSON for deployment tools.

The udev rule gives the user logged in at the seat access to the mouse in
both of its modes, so neither program needs root.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_source}/package/postinst ${_source}/package/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
