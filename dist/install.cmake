# Operator files: the manual page, and an example service unit and credentials file.
# The unit's ExecStart is filled in at install time so that it names the binary under the prefix
# actually installed to (cmake --install --prefix ...).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/backend.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/backend.service\"
                 \"${CMAKE_BINARY_DIR}/dist/backend.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/dist/backend.service ${CMAKE_CURRENT_LIST_DIR}/backend.env.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
endif()
