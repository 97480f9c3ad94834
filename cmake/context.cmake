# The application context is generated at build time from the definition in
# app/, the permission manifests in framework/permissions/, the icons and the
# built web user interface (compressed into the asset table).

set(QV_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QV_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${QV_GEN_DIR})

# The web user interface, built by Vite into QV_DIST_DIR. It gets the
# product service's and web site's addresses from this build (QV_API_URL,
# QV_WEB_URL), so both sides name the same service; a change of either
# rebuilds it through the settings file below.
set(QV_DIST_STAMP ${CMAKE_BINARY_DIR}/dist.stamp)
set(QV_UI_SETTINGS ${CMAKE_BINARY_DIR}/ui_build_settings.txt)
file(CONFIGURE OUTPUT ${QV_UI_SETTINGS} CONTENT "QV_API_URL=${QV_API_URL}\nQV_WEB_URL=${QV_WEB_URL}\n")
if(EXISTS ${QV_UI_DIR}/package.json AND EXISTS ${QV_UI_DIR}/node_modules)
  file(GLOB_RECURSE QV_UI_SRC CONFIGURE_DEPENDS ${QV_UI_DIR}/src/*
       ${QV_UI_DIR}/public/* ${QV_UI_DIR}/index.html ${QV_UI_DIR}/*.config.* ${QV_UI_DIR}/package.json)
  list(FILTER QV_UI_SRC EXCLUDE REGEX "/src/.*\\.test\\.tsx?$")
  add_custom_command(OUTPUT ${QV_DIST_STAMP}
    COMMAND ${CMAKE_COMMAND} -E env QV_API_URL=${QV_API_URL} QV_WEB_URL=${QV_WEB_URL}
            npm --prefix ${QV_UI_DIR} run --silent build -- --outDir ${QV_DIST_DIR} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${QV_DIST_STAMP}
    DEPENDS ${QV_UI_SRC} ${QV_UI_SETTINGS}
    COMMENT "Building the web user interface"
    VERBATIM)
else()
  message(WARNING "ui/node_modules is missing (run 'make setup'): the asset table will be empty")
  add_custom_command(OUTPUT ${QV_DIST_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_DIST_DIR}
    COMMAND ${CMAKE_COMMAND} -E touch ${QV_DIST_STAMP})
endif()
add_custom_target(qv_dist DEPENDS ${QV_DIST_STAMP})

if(EXISTS ${CMAKE_SOURCE_DIR}/tools/gen/gen_context.cpp)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
  add_executable(qv_gen_context ${CMAKE_SOURCE_DIR}/tools/gen/gen_context.cpp)
  target_link_libraries(qv_gen_context PRIVATE nlohmann_json::nlohmann_json fmt::fmt PkgConfig::BROTLI
                        PkgConfig::SODIUM PkgConfig::PNG)
  file(GLOB QV_DEFINITION_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/*.json
       ${CMAKE_SOURCE_DIR}/app/capabilities/*.json ${CMAKE_SOURCE_DIR}/framework/permissions/*.json
       ${CMAKE_SOURCE_DIR}/icons/*.png ${QV_UPDATE_PUBKEY_FILE})
  add_custom_command(OUTPUT ${QV_GEN_DIR}/context.cpp
    COMMAND qv_gen_context
      --app ${CMAKE_SOURCE_DIR}/app
      --permissions ${CMAKE_SOURCE_DIR}/framework/permissions
      --dist ${QV_DIST_DIR}
      --pubkey ${QV_UPDATE_PUBKEY_FILE}
      --endpoint ${QV_UPDATE_ENDPOINT}
      --out ${QV_GEN_DIR}/context.cpp
    DEPENDS qv_gen_context ${QV_DEFINITION_FILES} ${QV_DIST_STAMP}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/app
    COMMENT "Generating the application context"
    VERBATIM)
  qv_library(qv_context ${QV_GEN_DIR}/context.cpp)
else()
  qv_library(qv_context)
endif()
