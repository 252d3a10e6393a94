# SPDX-License-Identifier: BSD-3-Clause
# The Debian package, built by CPack's DEB generator from a build configured
# for the system prefix:
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
# One package, tolvane: the library with its SONAME, the header, pkg-config
# and CMake files, both tools, the systemd units and their environment file,
# the Prometheus rules and the manual pages. Its dependencies come from
# dpkg-shlibdeps. No maintainer script enables or starts a unit.
# lintian warns that the library is not in a package of its own
# (libtolvane0): one package keeps the install and removal in CI simple.

set(tolvane_deb_dir "${CMAKE_CURRENT_LIST_DIR}")
set(tolvane_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/tolvane")

# Debian's copyright file and a changelog compressed as policy asks.
install(FILES "${tolvane_deb_dir}/copyright" DESTINATION "${tolvane_doc_dir}")
configure_file("${tolvane_deb_dir}/changelog.in" "${PROJECT_BINARY_DIR}/deb/changelog" @ONLY)
add_custom_command(
    OUTPUT "${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz"
    COMMAND gzip -9n -c "${PROJECT_BINARY_DIR}/deb/changelog" > "${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz"
    DEPENDS "${PROJECT_BINARY_DIR}/deb/changelog"
    VERBATIM)
add_custom_target(tolvane_deb_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz")
install(FILES "${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz" DESTINATION "${tolvane_doc_dir}")

# Files under /etc are configuration: dpkg keeps local changes on upgrade.
file(WRITE "${PROJECT_BINARY_DIR}/deb/conffiles"
    "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/tolvane-exporter\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "libtolvane maintainers <maintainers@libtolvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CPU cycles and processor package energy per Linux UID")
set(CPACK_PACKAGE_DESCRIPTION "libtolvane counts the CPU cycles of every Linux UID with an
eBPF program on the sched_switch tracepoint and divides the RAPL package
energy among the UIDs in proportion to their cycles. This package holds the
shared library and its C header, pkg-config and CMake files, tolvane-load
(pins the eBPF program), tolvane-top (live monitor and node_exporter
textfile writer), the systemd units tolvane-load.service and
tolvane-exporter.service, Prometheus recording and alerting rules, and the
manual pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The loader cache is refreshed by dpkg's ldconfig trigger; the maintainer
# scripts only make a running systemd see the units come and go.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/deb/conffiles"
    "${tolvane_deb_dir}/triggers" "${tolvane_deb_dir}/postinst" "${tolvane_deb_dir}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
