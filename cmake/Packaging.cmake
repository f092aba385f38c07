# Debian packages with CPack (cpack -G DEB in the build tree): the tool in
# helmspire-updater, the simulated modules, boot ROMs and update server in
# helmspire-updater-simulators for trying the tool without hardware.
install(TARGETS helmspire-sim helmspire-update-server helmspire-lpc-rom helmspire-imx-rom bird-maker helmspire-keys
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulators)

set(CPACK_PACKAGE_NAME "helmspire-updater")
set(CPACK_PACKAGE_VENDOR "Helmspire updater contributors")
set(CPACK_PACKAGE_CONTACT "Helmspire updater contributors <updater@helmspire.example>")
# No package-wide summary: CPack would put it before each package's own.
# Each description is its summary line, then its text (CPack indents it).
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL updater simulators)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME "helmspire-updater")
set(CPACK_DEBIAN_UPDATER_DESCRIPTION "Firmware update and recovery tool for Helmspire modules
Finds Helmspire modules on USB, TCP/IP and behind router modules, fetches
firmware builds from an update server, updates modules, and recovers them
through their chips' boot ROMs (NXP LPC serial ISP, NXP i.MX serial download).")
set(CPACK_DEBIAN_UPDATER_PACKAGE_SUGGESTS "helmspire-updater-simulators, bash-completion")
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_NAME "helmspire-updater-simulators")
set(CPACK_DEBIAN_SIMULATORS_DESCRIPTION "Simulated Helmspire modules, boot ROMs and update server
For trying updater without hardware: a simulated module on TCP/IP or a
serial line, LPC and i.MX boot ROMs on a pseudo-terminal, an update server
and a BIRD file maker.")
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_SECTION "devel")
include(CPack)
