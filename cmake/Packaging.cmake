# SPDX-License-Identifier: MIT
# The Debian package: cpack -G DEB in a build configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/build-deb.sh does both).
# Two packages from one build: kiroru, the desktop's mascot, and kiroru-familyd, the
# relay, which a server installs without any of the desktop's libraries.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL mascot relay)
set(CPACK_PACKAGE_NAME kiroru)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TIKO!キロル developers <kiroru@users.noreply.invalid>")
# Each description's first line is its package's summary; CPack indents the lines after it
# itself, and an empty line parts paragraphs.
set(CPACK_DEBIAN_MASCOT_PACKAGE_NAME kiroru)
set(CPACK_DEBIAN_MASCOT_DESCRIPTION "tray mascot that talks in balloons
キロル lives in the notification area of the desktop and speaks through
balloons: it greets, answers a click and now and then says a line, runs one
of the person's web scripts (news, fortune, weather) or passes on a comment
from its family.

The package also holds kiroru-script, which runs a web script and prints its
balloon. The relay server of a family is in the package kiroru-familyd.")
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME kiroru-familyd)
set(CPACK_DEBIAN_RELAY_DESCRIPTION "relay server of the kiroru family
kiroru-familyd is the server that the mascots of a family (the package kiroru)
connect to: members hear each other's comments and are put in touch for
one-to-one talks. It serves members in plain and over TLS, and comes with a
systemd service that runs it under a dynamic user.

It needs no desktop: a server installs it alone.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# The libraries come from dpkg-shlibdeps; Qt's platform plugins and its Japanese texts are
# loaded at run time, so no library names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_MASCOT_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n")
# Fcitx 5 under Qt needs its own front end; IBus's comes with Qt. The suggested engines
# are the Japanese ones of either input method.
set(CPACK_DEBIAN_MASCOT_PACKAGE_RECOMMENDS "qt6-wayland, fonts-noto-cjk | fonts-ipafont-gothic, fcitx5-frontend-qt6")
set(CPACK_DEBIAN_MASCOT_PACKAGE_SUGGESTS "ibus-mozc | fcitx5-mozc | ibus-anthy | fcitx5-anthy, kiroru-familyd")
# The relay's files came in kiroru itself up to 0.5: an upgrade hands them over to this package.
set(CPACK_DEBIAN_RELAY_PACKAGE_REPLACES "kiroru (<< 0.6)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
file(WRITE ${CMAKE_BINARY_DIR}/debian/relay/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/kiroru-familyd\n")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/relay/conffiles)
include(CPack)
