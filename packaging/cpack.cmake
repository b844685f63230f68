# The Debian package: the system installation under /opt/Veltrix/Tarnwell, with a menu entry and a
# login (XDG autostart) entry. Build it with `cpack -G DEB` in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwell-launcher)
set(CPACK_PACKAGE_VENDOR Veltrix)
set(CPACK_PACKAGE_CONTACT "Veltrix Tarnwell team <tarnwell@veltrix.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tarnwell client launcher")
set(CPACK_PACKAGE_DESCRIPTION
    "Per-user launcher of the Tarnwell desktop client. At every login it installs or upgrades the
user's private copy of the client from the package in /opt/Veltrix/Tarnwell, then starts it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/Veltrix/Tarnwell)

# One package holding the default component and the desktop entries, which a plain install leaves out.
set(CPACK_COMPONENTS_ALL Unspecified desktop)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Dependencies come from the ELF files themselves (dpkg-shlibdeps); the launcher's own library
# lies beside it in lib/.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time rather than linked, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TARNWELL_STAGE_DIR}/lib)
# Files under /etc are the administrator's once installed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/conffiles)

include(CPack)
