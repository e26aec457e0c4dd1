# Install rules of the program: everything the Debian package holds, in the install component
# `backend` (scripts/package installs that component alone; the library's headers and archive
# belong in components of their own).
#
#   bin/backend                          the program
#   share/man/man1/backend.1.gz          the manual page
#   share/doc/backend/copyright          and changelog.gz, the Debian changelog
#   lib/systemd/system/backend.service   the unit
#   etc/backend/backend.env              the credentials, empty, mode 0600
#
# Every path is under the prefix given at install time (cmake --install --prefix ...), except
# that the prefix /usr puts the unit in /lib/systemd/system and the credentials in /etc/backend,
# where Debian 12 keeps them. The unit names the binary and the credentials file installed.
# The version in the manual page and the changelog is the project's.
set(dist ${CMAKE_CURRENT_LIST_DIR})
set(out ${CMAKE_BINARY_DIR}/dist)
configure_file(${dist}/backend.1 ${out}/backend.1 @ONLY)
configure_file(${dist}/debian/changelog.in ${out}/changelog @ONLY)
add_custom_command(OUTPUT ${out}/backend.1.gz ${out}/changelog.gz
                   COMMAND gzip -9nkf ${out}/backend.1 ${out}/changelog
                   DEPENDS ${out}/backend.1 ${out}/changelog
                   COMMENT "Compressing the manual page and the changelog")
add_custom_target(dist_docs ALL DEPENDS ${out}/backend.1.gz ${out}/changelog.gz)

install(TARGETS backend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT backend)
install(FILES ${out}/backend.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT backend)
install(FILES ${dist}/debian/copyright ${out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT backend)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(unitDir /lib/systemd/system)
    set(confDir /etc/backend)
  else()
    set(unitDir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    set(confDir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/backend\")
  endif()
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(BACKEND_ENV_FILE \"\${confDir}/backend.env\")
  configure_file(\"${dist}/backend.service\" \"${out}/unit/backend.service\" @ONLY)
  file(INSTALL \"${out}/unit/backend.service\" DESTINATION \"\${unitDir}\")
  file(INSTALL \"${dist}/backend.env\" DESTINATION \"\${confDir}\"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
" COMPONENT backend)

if(BACKEND_TESTS)
  enable_testing()
  # The installed tree and the manual page; then the unit, where systemd-analyze exists.
  # Both install from the same build tree (which writes the unit and the manifest there): one at a time.
  foreach(part tree unit)
    add_test(NAME install_${part}
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${part} ${CMAKE_BINARY_DIR})
    set_tests_properties(install_${part} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS install
                         RESOURCE_LOCK backend_install)
  endforeach()
  # The Debian package built from this tree: contents, metadata, lintian.
  add_test(NAME package COMMAND ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_BINARY_DIR} "${BACKEND_SANITIZE}")
  set_tests_properties(package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS install
                       RESOURCE_LOCK backend_install)
endif()
