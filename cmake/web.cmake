# The page build and its embedding into the program.
#
# Included (from config/CMakeLists.txt), this file defines kivo_embed_page_assets() and
# kivo_add_page_assets(). Run as a script, it is the npm step of the page build:
#   cmake -DKIVO_WEB_DIR=<web> -DKIVO_NPM=<npm> -DKIVO_WEB_STAMP=<file> -P cmake/web.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var KIVO_WEB_DIR KIVO_NPM KIVO_WEB_STAMP)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "web.cmake: ${var} is not set")
    endif()
  endforeach()
  set(modules "${KIVO_WEB_DIR}/node_modules")
  set(lock "${KIVO_WEB_DIR}/package-lock.json")
  # Install only when the packages are missing or the lock file changed since they were
  # installed: npm ci wipes node_modules, which is slow and needs the registry.
  set(install FALSE)
  if(NOT IS_DIRECTORY "${modules}")
    set(install TRUE)
  elseif(EXISTS "${lock}" AND "${lock}" IS_NEWER_THAN "${modules}")
    set(install TRUE)
  endif()
  if(install)
    message(STATUS "npm ci in ${KIVO_WEB_DIR}")
    execute_process(COMMAND "${KIVO_NPM}" ci --no-audit --no-fund
                    WORKING_DIRECTORY "${KIVO_WEB_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${KIVO_WEB_DIR} (${rc})")
    endif()
    file(TOUCH_NOCREATE "${modules}")
  endif()
  execute_process(COMMAND "${KIVO_NPM}" run build
                  WORKING_DIRECTORY "${KIVO_WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm run build failed in ${KIVO_WEB_DIR} (${rc})")
  endif()
  if(NOT EXISTS "${KIVO_WEB_DIR}/dist/index.html")
    message(FATAL_ERROR "npm run build left no dist/index.html in ${KIVO_WEB_DIR}")
  endif()
  file(TOUCH "${KIVO_WEB_STAMP}")
  return()
endif()

set(KIVO_WEB_DIR "${PROJECT_SOURCE_DIR}/web")
set(KIVO_WEB_DIST "${KIVO_WEB_DIR}/dist")
set(KIVO_PAGE_FIXTURE_DIST "${PROJECT_SOURCE_DIR}/tests/config/fixture-dist")
set(KIVO_WEB_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# kivo_embed_page_assets(<target> DIST <dir> NAMESPACE <ns> FUNCTION <name>
#                        [INCLUDE <header>] [DEPENDS <files or targets>...])
# A static library holding the asset table of <dir>, returned by <ns>::<name>(). The target
# property KIVO_PAGE_DIST names the folder it was made from.
function(kivo_embed_page_assets target)
  cmake_parse_arguments(ARG "" "DIST;NAMESPACE;FUNCTION;INCLUDE" "DEPENDS" ${ARGN})
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp")
  set(include_args)
  if(ARG_INCLUDE)
    set(include_args --include "${ARG_INCLUDE}")
  endif()
  add_custom_command(
    OUTPUT "${generated}"
    COMMAND kivo_embed_assets --dist "${ARG_DIST}" --out "${generated}"
            --namespace "${ARG_NAMESPACE}" --function "${ARG_FUNCTION}" ${include_args}
    DEPENDS kivo_embed_assets ${ARG_DEPENDS}
    COMMENT "Embedding the page files of ${ARG_DIST}"
    VERBATIM)
  add_library(${target} STATIC "${generated}")
  target_link_libraries(${target} PUBLIC kivo_config)
  set_target_properties(${target} PROPERTIES KIVO_PAGE_DIST "${ARG_DIST}")
endfunction()

# kivo_add_page_assets(<target>): the program's asset table, kivo::config::embedded_asset_table().
#   KIVO_BUILD_WEB=ON : npm builds web/ into web/dist when its sources change; until web/ has
#                       a package.json, the small test page of tests/config/fixture-dist
#                       stands in so that the tree stays buildable.
#   KIVO_BUILD_WEB=OFF: whatever web/dist holds; the build stops with a clear message when it
#                       does not exist.
#   KIVO_PAGE_DIST set: that folder's page, for builds that need a page table but not the
#                       program's page (the fuzz targets embed the small test page).
set(KIVO_PAGE_DIST "" CACHE PATH "Embed this built page instead of web/dist (empty: web/dist)")
function(kivo_add_page_assets target)
  if(KIVO_PAGE_DIST)
    file(GLOB_RECURSE depends CONFIGURE_DEPENDS "${KIVO_PAGE_DIST}/*")
    set(dist "${KIVO_PAGE_DIST}")
  elseif(KIVO_BUILD_WEB AND EXISTS "${KIVO_WEB_DIR}/package.json")
    find_program(KIVO_NPM npm)
    if(NOT KIVO_NPM)
      message(FATAL_ERROR
        "KIVO_BUILD_WEB is ON but npm was not found: run scripts/setup-deps.sh, or configure "
        "with -DKIVO_BUILD_WEB=OFF to embed an existing web/dist")
    endif()
    file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS
         "${KIVO_WEB_DIR}/src/*" "${KIVO_WEB_DIR}/public/*")
    file(GLOB web_config CONFIGURE_DEPENDS
         "${KIVO_WEB_DIR}/index.html" "${KIVO_WEB_DIR}/package.json"
         "${KIVO_WEB_DIR}/package-lock.json" "${KIVO_WEB_DIR}/vite.config.*"
         "${KIVO_WEB_DIR}/tsconfig*.json")
    set(stamp "${CMAKE_CURRENT_BINARY_DIR}/web-build.stamp")
    add_custom_command(
      OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" "-DKIVO_WEB_DIR=${KIVO_WEB_DIR}" "-DKIVO_NPM=${KIVO_NPM}"
              "-DKIVO_WEB_STAMP=${stamp}" -P "${KIVO_WEB_SCRIPT}"
      DEPENDS ${web_sources} ${web_config}
      COMMENT "Building the page (npm run build in web/)"
      USES_TERMINAL
      VERBATIM)
    add_custom_target(kivo_web_build DEPENDS "${stamp}")
    set(dist "${KIVO_WEB_DIST}")
    set(depends "${stamp}")
  elseif(KIVO_BUILD_WEB)
    message(STATUS "web/package.json not found: embedding the test page of ${KIVO_PAGE_FIXTURE_DIST}")
    # Notice the page project when it appears.
    file(GLOB web_package CONFIGURE_DEPENDS "${KIVO_WEB_DIR}/package.json")
    file(GLOB_RECURSE depends CONFIGURE_DEPENDS "${KIVO_PAGE_FIXTURE_DIST}/*")
    set(dist "${KIVO_PAGE_FIXTURE_DIST}")
  else()
    file(GLOB_RECURSE depends CONFIGURE_DEPENDS "${KIVO_WEB_DIST}/*")
    set(dist "${KIVO_WEB_DIST}")
  endif()
  kivo_embed_page_assets(${target}
    DIST "${dist}"
    NAMESPACE kivo::config
    FUNCTION embedded_asset_table
    INCLUDE config/embedded_assets.hpp
    DEPENDS ${depends})
endfunction()
