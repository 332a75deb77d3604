# The desktop program `quorvane` (GTK 3 + WebKitGTK 4.1) with its embedded page, and its test build.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# Build settings of the updater: the update server's host and the minisign public key (Base64 of
# the public-key file).
set(QV_UPDATE_HOST "https://updates.quorvane.app" CACHE STRING "Update server (scheme and host)")
set(QV_UPDATE_PUBKEY "" CACHE STRING "Updater public key: Base64 of a minisign public-key file")

set(QV_SHELL_DIR ${CMAKE_SOURCE_DIR}/shell)

# The asset embedder (a build tool).
add_executable(qv_embed ${QV_SHELL_DIR}/embed_assets.cpp)
target_link_libraries(qv_embed PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

# qv_shell_core: the parts of the desktop program that need no display (manifest, ready line,
# signatures, updater); tested directly.
add_library(qv_shell_core STATIC
  ${QV_SHELL_DIR}/manifest.cpp ${QV_SHELL_DIR}/ready_line.cpp ${QV_SHELL_DIR}/minisign.cpp
  ${QV_SHELL_DIR}/updater.cpp ${QV_SHELL_DIR}/assets.cpp)
target_include_directories(qv_shell_core PUBLIC ${QV_SHELL_DIR})
target_link_libraries(qv_shell_core PUBLIC qv_everything PkgConfig::BROTLI)
target_compile_definitions(qv_shell_core PRIVATE
  QV_UPDATE_HOST="${QV_UPDATE_HOST}" QV_UPDATE_PUBKEY="${QV_UPDATE_PUBKEY}")

# qv_add_asset_table(NAME PAGE_DIR FILES...): generates the table of one page folder. The table is
# made again only when one of FILES (the files that change whenever the folder does), the extra files
# or the embedder changed: a build with nothing new embeds nothing.
function(qv_add_asset_table name page_dir)
  set(out ${CMAKE_BINARY_DIR}/shell-gen/${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/shell-gen
    COMMAND qv_embed ${out} ${page_dir}
      bridge.js=${QV_SHELL_DIR}/bridge.js icon-32.png=${QV_SHELL_DIR}/icons/32x32.png
    DEPENDS qv_embed ${QV_SHELL_DIR}/bridge.js ${QV_SHELL_DIR}/icons/32x32.png ${ARGN}
    COMMENT "Embedding ${page_dir}")
  add_library(${name} STATIC ${out})
  target_include_directories(${name} PRIVATE ${QV_SHELL_DIR})
endfunction()

# The page: the page's build output, whose named files (QV_UI_OUTPUTS) every page build rewrites.
include(${CMAKE_CURRENT_LIST_DIR}/ui.cmake)
qv_add_asset_table(qv_assets_app ${CMAKE_BINARY_DIR}/ui-dist ${QV_UI_OUTPUTS})
file(GLOB_RECURSE QV_TEST_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/pages/*)
qv_add_asset_table(qv_assets_test ${CMAKE_SOURCE_DIR}/tests/shell/pages ${QV_TEST_PAGES})

function(qv_add_shell_program name assets)
  add_executable(${name} ${QV_SHELL_DIR}/main.cpp ${QV_SHELL_DIR}/app.cpp)
  target_link_libraries(${name} PRIVATE qv_shell_core ${assets} PkgConfig::WEBKIT)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(${name} qv_sidecar_resource)
endfunction()

# The backend sits beside the program, where the program looks for it.
set(QV_SIDECAR_RESOURCE ${CMAKE_BINARY_DIR}/resources/sidecar/quorvane-sidecar)
add_custom_command(OUTPUT ${QV_SIDECAR_RESOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources/sidecar
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quorvane-sidecar> ${QV_SIDECAR_RESOURCE}
  DEPENDS quorvane-sidecar
  COMMENT "Placing the backend beside the desktop program")
add_custom_target(qv_sidecar_resource DEPENDS ${QV_SIDECAR_RESOURCE})

qv_add_shell_program(quorvane qv_assets_app)
# The test build: the same program with the test pages and test-only command-line seams (update
# server, update key, start page, page titles on standard output). Never shipped.
qv_add_shell_program(quorvane-test qv_assets_test)
target_compile_definitions(quorvane-test PRIVATE QV_TEST_SEAMS)
# The real page in a test build: the page's own tests in the desktop program (update double, page
# scripts from standard input). Never shipped.
qv_add_shell_program(quorvane-pagetest qv_assets_app)
target_compile_definitions(quorvane-pagetest PRIVATE QV_TEST_SEAMS)

if(TARGET it_shell)
  target_link_libraries(it_shell PRIVATE qv_shell_core)
  add_dependencies(it_shell quorvane quorvane-test)
endif()

# Memory benchmark of the desktop program (a script run by make bench).
configure_file(${CMAKE_SOURCE_DIR}/bench/shell_memory.sh ${CMAKE_BINARY_DIR}/bench_shell_memory
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)

# Start-up benchmark: from launch to the sign-in screen drawn on a virtual display, beside the same
# program showing a minimal page.
find_package(X11)
if(X11_FOUND)
  add_executable(bench_desktop_startup bench/desktop_startup.cpp)
  target_link_libraries(bench_desktop_startup PRIVATE qv_harness X11::X11)
  add_dependencies(bench_desktop_startup quorvane quorvane-test)
endif()

# Key-to-pixels benchmark of the desktop program (a script run by make bench).
configure_file(${CMAKE_SOURCE_DIR}/bench/desktop_keys.sh ${CMAKE_BINARY_DIR}/bench_desktop_keys
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)

# Start-up by stage, from the page's performance marks (a script run by make bench).
configure_file(${CMAKE_SOURCE_DIR}/bench/startup_stages.sh ${CMAKE_BINARY_DIR}/bench_startup_stages
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
