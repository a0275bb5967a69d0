# Installation and the Debian package (cmake --install, cpack -G DEB).
#
# Installs render_client, render_server and both host programs into bin/
# (the tool and the server start the hosts beside their own executable
# when there are some), the manual page of render_client (made from its
# --help by help2man, so it cannot fall behind the options the tool takes)
# and its bash completion (bash-completion's _longopt, which reads the same
# --help when it completes), and a systemd unit for render_server, which
# the package neither enables nor starts.

include(GNUInstallDirs)

find_program(KUVO_HELP2MAN help2man)
find_program(KUVO_GZIP gzip)
if(NOT KUVO_HELP2MAN OR NOT KUVO_GZIP)
  message(FATAL_ERROR "help2man and gzip make the manual page: run scripts/install-deps")
endif()

set(KUVO_DOC_DIR ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(
  OUTPUT ${KUVO_DOC_DIR}/render_client.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KUVO_DOC_DIR}
  COMMAND ${KUVO_HELP2MAN} --no-info --no-discard-stderr --section=1
          --version-string=${PROJECT_VERSION}
          "--name=render web pages with a headless render host"
          --output=${KUVO_DOC_DIR}/render_client.1 $<TARGET_FILE:render_client>
  COMMAND ${KUVO_GZIP} -9nf ${KUVO_DOC_DIR}/render_client.1
  DEPENDS render_client
  COMMENT "Making the manual page of render_client"
  VERBATIM)
add_custom_target(render_client_docs ALL DEPENDS ${KUVO_DOC_DIR}/render_client.1.gz)

install(TARGETS render_client render_server render_host_webkit render_host_mshtml
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${KUVO_DOC_DIR}/render_client.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/render_client.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME render_client)
# lib/systemd/system, not the library folder: under the prefixes /usr and
# /usr/local this is where systemd loads units from.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/render_server.service
  DESTINATION lib/systemd/system)

# The package: kuvo-render_<version>_<arch>.deb. dpkg-shlibdeps finds the
# shared libraries the programs link; what they only start or read is named
# here: the mshtml host drives Debian's chromium, pages are laid out with the
# DejaVu and Liberation fonts, the webkit host checks https certificates
# against the system's authorities (Qt reads them from /etc/ssl/certs), and
# render_client's loopback file server types files with the shared MIME
# database.
set(KUVO_PACKAGE_MAINTAINER "Kuvo render host maintainers <maintainers@kuvo.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kuvo-render)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KUVO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "headless page-rendering server and its command-line client")
set(CPACK_PACKAGE_DESCRIPTION
  "render_client renders web pages with a render host and writes a PNG snapshot,\nthe document and a JSON line for each page. Two hosts are included:\nrender_host_webkit (Qt WebKit) and render_host_mshtml (headless Chromium).\nrender_server serves the same hosts over HTTP.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, fonts-dejavu-core, fonts-liberation, ca-certificates, shared-mime-info")
include(CPack)

# Builds the package from this build folder, unpacks it and renders a page
# with the unpacked render_client.
if(KUVO_BUILD_TESTS)
  add_test(NAME PackageTest
    COMMAND ${PROJECT_SOURCE_DIR}/tests/package/package-test.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND})
  set_tests_properties(PackageTest PROPERTIES LABELS client TIMEOUT 300)
endif()
