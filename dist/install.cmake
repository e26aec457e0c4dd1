# Install rules of the program: everything the Debian package holds, in the install component
# `backend` (scripts/package installs that component alone). The library is the component
# `backend_mqtt`, below.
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

# The library: the component `backend_mqtt`, for projects that build on it
# (cmake --install BUILD --component backend_mqtt --prefix DIR).
#
#   include/backend_mqtt/{base,mqtt,mqtt/socks}/*.hpp   the public headers (install_headers.cmake)
#   lib/libbackend_mqtt{,_socks,_base}.a                the static archives
#   lib/cmake/backend_mqtt/                             the package config and its version file
#
# find_package(backend_mqtt CONFIG REQUIRED) gives backend::mqtt. The version is the project's;
# any 0.1.x satisfies a request for 0.1 (0.x releases may change the interface at a minor step).
include(CMakePackageConfigHelpers)
set(packageDir ${CMAKE_INSTALL_LIBDIR}/cmake/backend_mqtt)
install(TARGETS base mqtt_socks mqtt EXPORT backend_mqtt
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT backend_mqtt
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT backend_mqtt NAMESPACE backend:: FILE backend_mqttTargets.cmake DESTINATION ${packageDir}
        COMPONENT backend_mqtt)
configure_package_config_file(${dist}/backend_mqttConfig.cmake.in ${out}/backend_mqttConfig.cmake
                              INSTALL_DESTINATION ${packageDir})
write_basic_package_version_file(${out}/backend_mqttConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${out}/backend_mqttConfig.cmake ${out}/backend_mqttConfigVersion.cmake DESTINATION ${packageDir}
        COMPONENT backend_mqtt)
install(CODE "
  block(SCOPE_FOR POLICIES VARIABLES PROPAGATE CMAKE_INSTALL_MANIFEST_FILES)
    cmake_policy(VERSION 3.25)
    set(SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(STAGE_DIR \"${out}/include\")
    set(DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/backend_mqtt\")
    include(\"${dist}/install_headers.cmake\")
  endblock()
" COMPONENT backend_mqtt)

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
