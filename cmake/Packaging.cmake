# Installing and packaging: `cmake --install build` (prefix /usr/local by default) or the Debian
# package made by `cd build && cpack -G DEB` (prefix /usr). What goes where:
#   bin/                              every program of KWIL_PROGRAMS
#   share/doc/vorlane-config/         README.md and docs/*.md
#   share/vorlane-config/config/      the bundled configuration (a starting point to copy)
#   lib/systemd/system/               the unit of config-server, and the package's postinst
#                                     makes the system user it runs as
# tests/package/package_check.sh checks the package; scripts/test runs it through ctest.
set(KWIL_PACKAGE vorlane-config)
# Installing (and cpack) takes what is built instead of building every target first: the
# package needs the programs only, not the tests and benchmarks of a build that has them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

install(TARGETS ${KWIL_PROGRAMS} RUNTIME DESTINATION bin)
install(FILES README.md DESTINATION share/doc/${KWIL_PACKAGE})
install(DIRECTORY docs/ DESTINATION share/doc/${KWIL_PACKAGE} FILES_MATCHING PATTERN "*.md")
install(FILES manifest/config/config.yaml DESTINATION share/${KWIL_PACKAGE}/config)
install(FILES manifest/systemd/config-server.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KWIL_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration service of the pet-battle game's back office")
set(CPACK_PACKAGE_DESCRIPTION "The tools that create the configuration tables in PostgreSQL \
(config-migrate), import and export them (config-data), issue CDK redemption codes (config-cdk) \
and try boss scripts (boss-hook), the check executable (config-service-check), and the systemd \
unit of the configuration server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)  # the debugging information stays in the build
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "back-office maintainers <backoffice@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The shared libraries' packages come from dpkg-shlibdeps; what it cannot see is named here:
# the zone database (start-up fixes Asia/Shanghai) and adduser for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/manifest/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
