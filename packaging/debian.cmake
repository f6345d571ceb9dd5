# The Debian package (`make package`): the agent as /usr/bin/ostrel, its manual page, its launcher
# entry, and the README with the documents it links and the files Debian expects in
# /usr/share/doc/ostrel. Built from the "package" preset, whose agent keeps its files per user
# (OSTREL_LOCATION_BASE=per-user).
include(GNUInstallDirs)

set(OSTREL_PACKAGE_MAINTAINER "Ostrel maintainers <ostrel@torvane.eu>"
    CACHE STRING "Maintainer field of the Debian package")

# Manual page and changelog compressed as Debian wants them: best compression, and no file name
# or time stamp inside, so the same sources give the same package.
set(ostrel_compressed)
foreach(source packaging/ostrel.1 packaging/changelog.Debian packaging/NEWS.Debian)
    get_filename_component(name ${source} NAME)
    set(output ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
        COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/${source} ${output}
        DEPENDS ${PROJECT_SOURCE_DIR}/${source}
        VERBATIM)
    list(APPEND ostrel_compressed ${output})
endforeach()
add_custom_target(ostrel_package_files ALL DEPENDS ${ostrel_compressed})

set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/ostrel)
install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/ostrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md CONTRIBUTING.md ARCHITECTURE.md packaging/copyright
    ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz ${CMAKE_BINARY_DIR}/packaging/NEWS.Debian.gz
    DESTINATION ${doc_dir})
# The README links docs/…, examples/web/…, CONTRIBUTING.md and ARCHITECTURE.md: they keep those
# places beside it, so its links (and theirs to each other) resolve in /usr/share/doc/ostrel as they
# do in the source tree.
install(DIRECTORY docs/ DESTINATION ${doc_dir}/docs)
install(DIRECTORY examples/web/ DESTINATION ${doc_dir}/examples/web)
# The example page imports the web client module from ../../clients/web/: the module as it would be
# published (package.json names these files), without its type check's files.
install(FILES clients/web/index.js clients/web/index.d.ts clients/web/package.json clients/web/README.md
    DESTINATION ${doc_dir}/clients/web)
# Shown in the desktop's application menu: how a user starts the agent without a terminal, the
# first time and after a /shutdown or an upgrade (from then on the autostart entry starts it).
install(FILES packaging/ostrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
    RENAME ostrel)
# The agent's port is reserved from the local ports of outgoing connections: at every boot by the
# sysctl.d file (in /usr/lib, whatever the library folder), at installation by the postinst.
install(FILES packaging/sysctl.conf DESTINATION lib/sysctl.d RENAME 10-ostrel.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local HTTP agent that lets web pages reach the desktop")
# The extended description; CPack puts the summary above it and indents every line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ostrel runs in the background of the user's session and answers a small
HTTP/1.1 JSON interface on 127.0.0.1:42950. A web page in the user's browser
calls it to check that the agent is alive, to ask whether the companion
desktop application can be opened for a signed-in user, to open URLs of that
application's own scheme, to switch starting at login on or off, and to stop
the agent.
.
The installed agent keeps its log and reads the desktop state file in
$XDG_DATA_HOME/ostrel (by default ~/.local/share/ostrel); its settings go in
~/.config/ostrel/App.toml.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OSTREL_PACKAGE_MAINTAINER})
# A Debian revision: the package is not the upstream source itself, so its changelog is
# changelog.Debian.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# xdg-open hands the URLs to the desktop application; notify-send shows a failed start to a user
# who started the agent from the menu or at login.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, libnotify-bin")
include(CPack)
