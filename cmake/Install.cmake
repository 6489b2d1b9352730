# Installing Quillbox as a desktop program.
#
#   cmake --install build --prefix /usr     (DESTDIR=... to stage it elsewhere)
#   cd build && cpack -G DEB                (a Debian package of the same files)
#
# bin/                                     quillbox, quillbox-serve, quillbox-add-account
# share/applications/quillbox.desktop      the desktop entry (the program's desktop file name)
# share/icons/hicolor/*/apps/quillbox.*    the application icon: SVG and PNG sizes
# share/metainfo/                          AppStream metainfo
# share/man/man1/quillbox-serve.1          the server's manual page
include(GNUInstallDirs)

set(QUILLBOX_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(QUILLBOX_APP_ID org.quillbox.quillbox)
set(QUILLBOX_ICON_SIZES 16 22 24 32 48 64 128 256)

install(TARGETS quillbox quillbox-serve quillbox-add-account
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QUILLBOX_DATA_DIR}/quillbox.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${QUILLBOX_DATA_DIR}/${QUILLBOX_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${QUILLBOX_DATA_DIR}/icons/quillbox.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN LISTS QUILLBOX_ICON_SIZES)
  install(FILES ${QUILLBOX_DATA_DIR}/icons/quillbox-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME quillbox.png)
endforeach()
install(FILES ${QUILLBOX_DATA_DIR}/quillbox-serve.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package. Its dependencies are read off the programs' shared libraries by
# dpkg-shlibdeps (Debian package dpkg-dev): libssl3 among them, through quillbox-serve's
# libcrypto; Qt's TLS backend, which loads libssl at run time, comes with libqt6network6,
# which depends on it too.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbox)
set(CPACK_PACKAGE_VENDOR "Quillbox developers")
set(QUILLBOX_PACKAGE_CONTACT "Quillbox developers <quillbox@example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(CPACK_PACKAGE_CONTACT "${QUILLBOX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "edit text files on a remote server with a local editor")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Quillbox keeps a list of server accounts, connects to the chosen server, logs in\n"
    "and asks for work. Every text file the server pushes is opened in the account's\n"
    "editor program, and when the editor exits the edited file goes back to the server.\n"
    "The package also holds quillbox-serve, the server for the other side.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
