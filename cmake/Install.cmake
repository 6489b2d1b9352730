# Installing Quillbox as a desktop program.
#
#   cmake --install build --prefix /usr     (DESTDIR=... to stage it elsewhere)
#   cd build && cpack -G DEB                (a Debian package of the same files)
#
# bin/                                     quillbox, quillbox-serve, quillbox-add-account,
#                                          quillbox-terminal-editor
# share/applications/quillbox.desktop      the desktop entry (the program's desktop file name)
# share/icons/hicolor/*/apps/quillbox.*    the application icon: SVG and PNG sizes
# share/metainfo/                          AppStream metainfo
# share/man/man1/*.1.gz                    a manual page for each program
# share/doc/quillbox/                      copyright, changelog.Debian.gz
# share/lintian/overrides/quillbox         what Debian's checker may leave unsaid, and why
#
# The installed tree is the package's, as Debian's checker (lintian) wants it: manual
# pages and the changelog compressed with gzip -9n (no name or time stamp inside).
include(GNUInstallDirs)

set(QUILLBOX_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(QUILLBOX_APP_ID org.quillbox.quillbox)
set(QUILLBOX_ICON_SIZES 16 22 24 32 48 64 128 256)
set(QUILLBOX_PROGRAMS quillbox quillbox-serve quillbox-add-account quillbox-terminal-editor)

install(TARGETS quillbox quillbox-serve quillbox-add-account
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/quillbox-terminal-editor
        DESTINATION ${CMAKE_INSTALL_BINDIR})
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

# Text files compressed in the build folder. The package's release number is set here
# already, as the changelog names it.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(QUILLBOX_PACKAGE_CONTACT "Quillbox developers <quillbox@example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(QUILLBOX_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
configure_file(${QUILLBOX_DATA_DIR}/changelog.Debian.in ${QUILLBOX_DOC_DIR}/changelog.Debian @ONLY)
find_program(QUILLBOX_GZIP gzip REQUIRED)
set(QUILLBOX_COMPRESSED)
foreach(text IN LISTS QUILLBOX_PROGRAMS)
  list(APPEND QUILLBOX_TEXTS ${QUILLBOX_DATA_DIR}/${text}.1)
endforeach()
list(APPEND QUILLBOX_TEXTS ${QUILLBOX_DOC_DIR}/changelog.Debian)
foreach(text IN LISTS QUILLBOX_TEXTS)
  get_filename_component(name ${text} NAME)
  set(compressed ${QUILLBOX_DOC_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${QUILLBOX_GZIP} -9n -c ${text} > ${compressed}
                     DEPENDS ${text}
                     COMMENT "Compressing ${name}")
  list(APPEND QUILLBOX_COMPRESSED ${compressed})
endforeach()
add_custom_target(quillbox_compressed_texts ALL DEPENDS ${QUILLBOX_COMPRESSED})
# Who builds only the programs (scripts/build.sh quillbox ...) can still install them.
add_dependencies(quillbox quillbox_compressed_texts)

foreach(program IN LISTS QUILLBOX_PROGRAMS)
  install(FILES ${QUILLBOX_DOC_DIR}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${QUILLBOX_DATA_DIR}/copyright ${QUILLBOX_DOC_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillbox)
# What lintian may leave unsaid, each with the reason in the file.
install(FILES ${QUILLBOX_DATA_DIR}/quillbox.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quillbox)

# The Debian package. Its dependencies are read off the programs' shared libraries by
# dpkg-shlibdeps (Debian package dpkg-dev): libssl3 among them, through the client's
# libssl and quillbox-serve's libcrypto; Qt's TLS backend, which loads libssl at run
# time, comes with libqt6network6, which depends on it too.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbox)
set(CPACK_PACKAGE_VENDOR "Quillbox developers")
set(CPACK_PACKAGE_CONTACT "${QUILLBOX_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "edit text files on a remote server with a local editor")
# Lines of at most 79 characters, the leading blank included.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Quillbox keeps a list of server accounts, connects to the chosen server,\n"
    "logs in and asks for work. Every text file the server pushes is opened in\n"
    "the account's editor program, and when the editor exits the edited file\n"
    "goes back to the server.\n"
    "The package also holds quillbox-serve, the server for the other side.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# quillbox-terminal-editor opens its editor in an xterm.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xterm)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
