# Installs the library's public headers; included by `cmake --install` (see install.cmake) with
# SOURCE_DIR (the source tree), STAGE_DIR (scratch space in the build tree) and DESTINATION
# (<prefix>/<includedir>/backend_mqtt) set.
#
# The public headers are every header of mqtt/ and mqtt/socks/ and the base/ headers they
# include, directly or through one another. In the tree they include each other from the
# source root ("base/error.hpp"); a consumer's own base/ or mqtt/ on its include path could then
# be found first. So each installed copy names the library's folder instead
# (<backend_mqtt/base/error.hpp>), and a consumer includes <backend_mqtt/mqtt/manager.hpp>.
# The copies are rewritten here, as they are installed, rather than in the sources: the tree keeps
# one short include form for the program, the tests and the library alike, and a header or an
# include added later is picked up by the next install, with no list to keep.
set(include_rule "#include \"([^\"]*)\"")
file(GLOB pending RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/mqtt/*.hpp" "${SOURCE_DIR}/mqtt/socks/*.hpp")
set(done)
file(REMOVE_RECURSE "${STAGE_DIR}")
while(pending)
  list(POP_FRONT pending header)
  if(header IN_LIST done)
    continue()
  endif()
  list(APPEND done "${header}")
  if(NOT EXISTS "${SOURCE_DIR}/${header}")
    message(FATAL_ERROR "${header}, included by a public header, does not exist")
  endif()
  file(READ "${SOURCE_DIR}/${header}" text)
  string(REGEX MATCHALL "${include_rule}" includes "${text}")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "${include_rule}" "\\1" included "${include}")
    if(NOT included MATCHES "^(base|mqtt)/")
      message(FATAL_ERROR "${header} includes \"${included}\", which the library does not install")
    endif()
    list(APPEND pending "${included}")
  endforeach()
  string(REGEX REPLACE "${include_rule}" "#include <backend_mqtt/\\1>" text "${text}")
  file(WRITE "${STAGE_DIR}/${header}" "${text}")
endwhile()
file(INSTALL "${STAGE_DIR}/" DESTINATION "${DESTINATION}")
