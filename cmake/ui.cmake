# The page: `npm ci` from the lockfile when node_modules is missing or older than the lockfile,
# then type-check and bundle into ${CMAKE_BINARY_DIR}/ui-dist (index.html and assets/index.js,
# assets/index.css, assets/logo.svg, and the chunks index.js loads on demand), the folder the desktop
# program embeds whole. The desktop program's build (cmake/shell.cmake) includes this file first, for
# the list of the files every page build rewrites.
include_guard(GLOBAL)
find_program(QV_NPM npm REQUIRED)
find_program(QV_FLOCK flock REQUIRED)
set(QV_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QV_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(QV_UI_STAMP ${QV_UI_DIR}/node_modules/.package-lock.json)

# Several build folders share ui/node_modules: the install runs under a lock and only when needed.
add_custom_command(
  OUTPUT ${QV_UI_STAMP}
  COMMAND ${QV_FLOCK} ${QV_UI_DIR}/.npm-install.lock sh -c
    "[ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ] || ${QV_NPM} ci --no-audit --no-fund"
  WORKING_DIRECTORY ${QV_UI_DIR}
  DEPENDS ${QV_UI_DIR}/package.json ${QV_UI_DIR}/package-lock.json
  COMMENT "Installing the page's packages (npm ci)"
  VERBATIM)

file(GLOB_RECURSE QV_UI_SOURCES CONFIGURE_DEPENDS ${QV_UI_DIR}/src/* ${QV_UI_DIR}/public/*)
set(QV_UI_OUTPUTS ${QV_UI_DIST}/index.html ${QV_UI_DIST}/assets/index.js
  ${QV_UI_DIST}/assets/index.css ${QV_UI_DIST}/assets/logo.svg)
add_custom_command(
  OUTPUT ${QV_UI_OUTPUTS}
  COMMAND node_modules/.bin/tsc --noEmit -p tsconfig.json
  COMMAND ${CMAKE_COMMAND} -E env QV_UI_OUT_DIR=${QV_UI_DIST} node_modules/.bin/vite build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${QV_UI_OUTPUTS}
  WORKING_DIRECTORY ${QV_UI_DIR}
  DEPENDS ${QV_UI_STAMP} ${QV_UI_SOURCES} ${QV_UI_DIR}/index.html ${QV_UI_DIR}/vite.config.ts ${QV_UI_DIR}/tsconfig.json
  COMMENT "Building the page into ui-dist"
  VERBATIM)
add_custom_target(qv_ui ALL DEPENDS ${QV_UI_OUTPUTS})
