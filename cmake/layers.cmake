# The backend's layers: which folder of sidecar/ may include (and links) which. A folder uses only the
# folders named on its line; each of its libraries links exactly those (target_link_libraries between
# the qv_ libraries, no rescanned group), and the include check below fails the build naming the file
# and the layer when a folder's code includes a folder it may not use. Unit tests (*_test.cpp) and
# test helpers (*_testing.hpp) are not checked: a test program links every library.
#
#   core         shared kits: values, JSON, files, logging, the event loop, the store
#   core/crypto  the session cipher and its key derivation
#   app          the app folder and its files, the sign-in state, the credential store, the outbound
#                guard, the page's error type
#   keys         key generation, the OpenSSH and PKCS#8 readers and checks, the key loader
#   term/ssh     the SSH layer: connections, channels, SFTP, known hosts
#   vault        the vault writer and its rules, the WireGuard configuration check
#   term         terminals, tunnels, forwarding, remote runs, host lookup
#   importers    the readers of other programs' sessions and key files
#   cloud        sync and the cloud API client
#   agent        the AI assistant
#   rpc          the page's namespaces and the router (uses every layer)
#
# Run as a script (cmake -P, by the build) it checks one folder: FOLDER, SOURCE_DIR, STAMP, and
# ALLOWED and LAYERS as comma-separated lists.
include_guard(GLOBAL)

set(QV_LAYERS core core/crypto app keys term/ssh vault term importers cloud agent rpc)
set(QV_USES_core "")
set(QV_USES_core/crypto core)
set(QV_USES_app core core/crypto)
set(QV_USES_keys core)
set(QV_USES_term/ssh core app keys)
set(QV_USES_vault core app keys)
set(QV_USES_term core core/crypto app keys term/ssh vault)
set(QV_USES_importers core app keys term/ssh vault)
set(QV_USES_cloud core core/crypto app vault)
set(QV_USES_agent core core/crypto app keys term/ssh vault term)
set(QV_USES_rpc core core/crypto app keys term/ssh vault term importers cloud agent)

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  string(REPLACE "," ";" allowed "${ALLOWED}")
  string(REPLACE "," ";" layers "${LAYERS}")
  file(GLOB files ${SOURCE_DIR}/${FOLDER}/*.cpp ${SOURCE_DIR}/${FOLDER}/*.hpp)
  list(FILTER files EXCLUDE REGEX "(_test\\.cpp|_testing\\.hpp)$")
  set(refused "")
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/[^\"]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
      get_filename_component(target "${inc}" DIRECTORY)
      if(target IN_LIST layers AND NOT target STREQUAL FOLDER AND NOT target IN_LIST allowed)
        file(RELATIVE_PATH rel ${SOURCE_DIR}/.. ${f})
        string(APPEND refused "\n  ${rel}: #include \"${inc}\": layer ${FOLDER} may not include layer ${target}")
      endif()
    endforeach()
  endforeach()
  if(refused)
    string(REPLACE ";" " " uses "${allowed}")
    message(FATAL_ERROR "layer check of sidecar/${FOLDER} (it may include: ${uses}):${refused}")
  endif()
  file(TOUCH ${STAMP})
  return()
endif()

# qv_check_layer(FOLDER TARGET): the include check of one folder, run before its library compiles
# and again whenever one of its files changes.
function(qv_check_layer folder target)
  string(REPLACE "/" "_" name ${folder})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sidecar/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/sidecar/${folder}/*.hpp)
  list(JOIN QV_USES_${folder} "," allowed)
  list(JOIN QV_LAYERS "," layers)
  set(stamp ${CMAKE_BINARY_DIR}/layers/${name}.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/sidecar -DSTAMP=${stamp}
      -DALLOWED=${allowed} -DLAYERS=${layers} -P ${CMAKE_SOURCE_DIR}/cmake/layers.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/layers.cmake
    COMMENT "Checking the includes of sidecar/${folder} against its layer"
    VERBATIM)
  add_custom_target(${target}_layers DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layers)
endfunction()
