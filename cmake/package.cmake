# The program installed as a desktop program (cmake --install), and its Debian package (cpack;
# the package preset): the program in bin/, its desktop entry, its icons in the hicolor theme
# and its AppStream metainfo. The program needs nothing else at run time: its page and its
# window icon are inside the binary, so no file goes beside it.
#
# Debian's triggers refresh the icon cache and the desktop database when the package comes or
# goes, so the package has no maintainer scripts.
include(GNUInstallDirs)

# The class the program gives its windows (WM_CLASS, both parts): the desktop entry's
# StartupWMClass names it, so that the windows group under the entry.
set(KIVO_WINDOW_CLASS "${KIVO_IDENTIFIER}")
# The metainfo's one-line summary, without the description's closing full stop.
string(REGEX REPLACE "\\.$" "" KIVO_SUMMARY "${PROJECT_DESCRIPTION}")
set(KIVO_LONG_DESCRIPTION
  "Press Ctrl+Shift+1, or click the tray icon, drag a rectangle over the frozen picture of the "
  "monitor under the cursor, and from the small toolbar copy the cut-out, ask the AI about it, "
  "or extract its text. For X11 desktop sessions.")
string(JOIN "" KIVO_LONG_DESCRIPTION ${KIVO_LONG_DESCRIPTION})

install(TARGETS kivo-rulo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(desktop_dir ${PROJECT_BINARY_DIR}/desktop)
# The entry in the build tree starts the program by name, from PATH.
set(KIVO_ENTRY_EXEC kivo-rulo)
configure_file(${PROJECT_SOURCE_DIR}/config/desktop/entry.desktop.in
               ${desktop_dir}/${KIVO_IDENTIFIER}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/config/desktop/metainfo.xml.in
               ${desktop_dir}/${KIVO_IDENTIFIER}.metainfo.xml @ONLY)
# The installed entry names the installed program by its full path: KWin 5.27 lets a program
# use its screenshot interface only when an entry listing it has the program's own executable
# as its Exec, path and all. The prefix is known when installing (the package's is /usr).
set(KIVO_ENTRY_EXEC "@KIVO_INSTALLED_PROGRAM@")
configure_file(${PROJECT_SOURCE_DIR}/config/desktop/entry.desktop.in
               ${desktop_dir}/installed.desktop.in @ONLY)
install(CODE "
  set(KIVO_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kivo-rulo\")
  configure_file(${desktop_dir}/installed.desktop.in
                 ${desktop_dir}/installed/${KIVO_IDENTIFIER}.desktop @ONLY)")
install(FILES ${desktop_dir}/installed/${KIVO_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${desktop_dir}/${KIVO_IDENTIFIER}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The bundle's icon files, by the size of their pictures.
foreach(icon IN ITEMS "32x32.png=32" "128x128.png=128" "128x128@2x.png=256")
  string(REPLACE "=" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${KIVO_IDENTIFIER}.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${KIVO_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${KIVO_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "${KIVO_LONG_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIVO_AUTHORS}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The libraries' packages, from the binary's own needs (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The pages' text is Chinese, which a desktop without a CJK font shows as boxes; the account is
# kept in the desktop's Secret Service, which most desktops have already.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)
