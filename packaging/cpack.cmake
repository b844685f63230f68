# The Debian package: the system installation under /opt/Veltrix/Tarnwell, with a menu entry, a
# login (XDG autostart) entry, the themed icon, the level file as a conffile in /etc, a systemd user
# path unit that upgrades running sessions, a manual page and AppStream metadata.
# Build it with `cpack -G DEB` in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwell-launcher)
set(CPACK_PACKAGE_VENDOR Veltrix)
set(CPACK_PACKAGE_CONTACT "Veltrix Tarnwell team <tarnwell@veltrix.invalid>")
# The Debian version carries the client's build: <launcher version>+<client build>-<revision>, so that
# apt upgrades to a package with a newer client and a repository takes it as a new file. The
# revision is that of the newest entry of debian/changelog, whose version must be the launcher's.
execute_process(COMMAND dpkg-parsechangelog -l ${CMAKE_CURRENT_LIST_DIR}/debian/changelog -S Version
    OUTPUT_VARIABLE changelog_version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT changelog_version MATCHES "^${PROJECT_VERSION}-([0-9]+)$")
    message(FATAL_ERROR "debian/changelog: newest version '${changelog_version}' is not ${PROJECT_VERSION}-<n>")
endif()
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}+${TARNWELL_PACKAGE_BUILD})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_1})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-user launcher of the Tarnwell file synchronisation client")
# Debian wraps nothing: every line of the long description stays below 80 columns, its leading
# blank included.
set(CPACK_PACKAGE_DESCRIPTION
    "At every login the launcher installs or upgrades the user's private copy of
the Tarnwell client from the package in /opt/Veltrix/Tarnwell, then starts it.
While it upgrades it shows a small progress window; a failed upgrade puts the
old copy back. When the package is upgraded, running sessions pick up the new
client within seconds through a systemd user path unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/Veltrix/Tarnwell)

# One package holding the default component and the system files, which a plain install leaves out;
# the level file of a plain install is replaced by the conffile and its link.
set(CPACK_COMPONENTS_ALL Unspecified system)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the ELF files themselves (dpkg-shlibdeps); the launcher's own library
# lies beside it in lib/.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time rather than linked, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13")
# The window on Wayland desktops; without it the launcher falls back to X11 or works without a window.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qtwayland5")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TARNWELL_STAGE_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/preinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Stripped binaries in the package; their debug information goes to tarnwell-launcher-dbgsym, a
# .ddeb beside it, by build id under /usr/lib/debug. (CPACK_STRIP_FILES would strip before the
# debug information could be taken out.)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/repair-dbgsym.cmake)

# The same tree gives the same package, byte for byte: CPack stamps every member with
# SOURCE_DATE_EPOCH, set here to the date of the newest changelog entry (as Debian's tools do) when
# `cpack` runs, whoever starts it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-project.cmake.in ${CMAKE_BINARY_DIR}/cpack-project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-project.cmake)

include(CPack)
