# SPDX-License-Identifier: Apache-2.0
# The Debian packages, made by `cpack` in the build folder from what
# `cmake --install` puts in place, under /usr. Every install rule names the
# package it belongs to as its component:
#   tool  quarnel        the tools (quarnel, quarnelctl), the registry daemon,
#                        their manual pages, shell completion and systemd units;
#   dev   quarnel-dev    the platform library and its test support, headers,
#                        CMake and pkg-config files, quarnel-idl and its
#                        manual page, quarnel-service(3), the example
#                        services;
#   demo  quarnel-demo   the demo services and their manual page.
# Each carries /usr/share/doc/PACKAGE/copyright and changelog.Debian.gz
# (dist/). Binaries are stripped; their debug symbols are left out.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnel)
set(CPACK_PACKAGE_VENDOR "The quarnel developers")
set(CPACK_PACKAGE_CONTACT "${QUARNEL_MAINTAINER}")
# The licence, for the generators that show or record one; a Debian
# package carries it in its copyright file instead (dist/debian/copyright.in).
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool dev demo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUARNEL_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARNEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quarnel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "service registry daemon and tool for quarnel services
quarnel-registryd keeps the table of quarnel services by name on a Unix
socket; quarnel lists, checks and calls the services registered there;
quarnelctl shows their owners, waits for names and watches registrations,
with JSON output for scripts.
Services register through the platform library (package quarnel-dev).
.
systemd starts the registry on first use: for each login session on
$XDG_RUNTIME_DIR/quarnel/registry, and for the system on
/run/quarnel/registry, where root's services register.")
# The maintainer scripts enable and start the sockets.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/dist/debian/quarnel/postinst
  ${PROJECT_SOURCE_DIR}/dist/debian/quarnel/prerm
  ${PROJECT_SOURCE_DIR}/dist/debian/quarnel/postrm)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME quarnel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "quarnel platform library: write quarnel services in C++
The static library libquarnel with its headers, a CMake package
(find_package(quarnel)) and pkg-config files: Parcel, the registry
client and ServiceHost, to write services and clients; TestRegistry
(quarnel::testing) runs a private registry for a service's tests.
quarnel-idl generates a service's base class and client from an
interface description (quarnel_add_interfaces() in CMake).
The manual pages quarnel-service(3) and quarnel-idl(1) and example
services are included.")
# Services built with it need a registry of the same version to run.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "quarnel (= ${QUARNEL_PACKAGE_VERSION})")

set(CPACK_DEBIAN_DEMO_PACKAGE_NAME quarnel-demo)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_DEMO_DESCRIPTION "demo services for quarnel
quarnel-demo-services registers three small services with the quarnel
registry, to try the quarnel tool against: echo answers with what it was
sent, counter keeps a number and kv a table of strings.")
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS "quarnel (= ${QUARNEL_PACKAGE_VERSION})")

include(CPack)
