# The Debian package of the installed tree: `cpack -G DEB` in a build tree (scripts/package builds one) writes
# orvek-desktop_<version>_amd64.deb with everything the install rules put under the prefix /usr. Its
# dependencies are computed from the binaries it carries (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvek-desktop)
set(CPACK_PACKAGE_VENDOR Orvek)
set(CPACK_PACKAGE_VERSION "${ORVEK_APP_VERSION}")
set(CPACK_PACKAGE_CONTACT "Orvek <support@orvek.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Orvek desktop shell with its main window, overlay window, tray and audio adapters")
set(CPACK_PACKAGE_DESCRIPTION
  "Orvek sits beside a call: it captures the microphone and the system sound, cuts speech by voice activity,
streams it to the Orvek service and shows live transcripts, translations and suggested answers in its
overlay windows. It keeps a searchable meeting history. Updates come through the package manager.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvek.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Links and the browser sign-in open through xdg-open, which no binary links against.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
