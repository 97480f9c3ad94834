# Targets are collected by directory so that a new module needs no edit here:
#   base/*.cpp                 qv_base
#   platform/*.cpp             qv_platform        (backend-neutral platform code)
#   platform/linux/*.cpp       qv_platform_linux  (the application's backends)
#   platform/fake/*.cpp        qv_platform_fake   (the tests' backends)
#   framework/*.cpp            qv_framework
#   framework/hosts/headless   qv_host_headless
#   framework/hosts/gtk        qv_host_gtk        (its default_host.cpp goes into the programs on it)
#   src/*.cpp but main.cpp     qv_app
#   tests/**/*_test.cpp        one test program each, on the fakes and the headless host
#   tests/**/*_linux_test.cpp  one test program each, on the Linux backends
#   tests/**/*_gtk_test.cpp    one test program each, on the fakes and the gtk host
#   tests/**/*_desktop_test.cpp one test program each, on the Linux backends and the gtk host
#   bench/*.cpp                one benchmark program each

add_library(qv_deps INTERFACE)
target_include_directories(qv_deps INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(qv_deps INTERFACE
  fmt::fmt nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::Crypto qv_asio
  PkgConfig::OPUS PkgConfig::OGG PkgConfig::SODIUM PkgConfig::BROTLI Threads::Threads)
target_compile_definitions(qv_deps INTERFACE
  QV_API_URL="${QV_API_URL}" QV_WEB_URL="${QV_WEB_URL}"
  QV_UPDATE_ENDPOINT="${QV_UPDATE_ENDPOINT}" QV_VERSION="${PROJECT_VERSION}")

function(qv_library name)
  set(files ${ARGN})
  if(NOT files)
    set(files ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${files})
  target_link_libraries(${name} PUBLIC qv_deps)
endfunction()

file(GLOB QV_BASE_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/base/*.cpp)
file(GLOB QV_PLATFORM_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/*.cpp)
file(GLOB QV_PLATFORM_LINUX_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/linux/*.cpp)
file(GLOB QV_PLATFORM_FAKE_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/fake/*.cpp)
file(GLOB QV_FRAMEWORK_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/framework/*.cpp)
file(GLOB QV_HEADLESS_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/framework/hosts/headless/*.cpp)
file(GLOB QV_GTK_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/framework/hosts/gtk/*.cpp)
set(QV_GTK_DEFAULT_HOST ${CMAKE_SOURCE_DIR}/framework/hosts/gtk/default_host.cpp)
list(REMOVE_ITEM QV_GTK_SRC ${QV_GTK_DEFAULT_HOST})
file(GLOB QV_APP_SRC CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(REMOVE_ITEM QV_APP_SRC ${CMAKE_SOURCE_DIR}/src/main.cpp)

qv_library(qv_base ${QV_BASE_SRC})
qv_library(qv_platform ${QV_PLATFORM_SRC})
qv_library(qv_platform_linux ${QV_PLATFORM_LINUX_SRC})
target_link_libraries(qv_platform_linux PUBLIC PkgConfig::PORTAUDIO PkgConfig::ALSA PkgConfig::LIBSECRET)
include(cmake/desktop.cmake)
target_link_libraries(qv_platform_linux PUBLIC PkgConfig::QV_DESKTOP)
qv_library(qv_platform_fake ${QV_PLATFORM_FAKE_SRC})
qv_library(qv_framework ${QV_FRAMEWORK_SRC})
qv_library(qv_host_headless ${QV_HEADLESS_SRC})
qv_library(qv_host_gtk ${QV_GTK_SRC})
set(QV_GTK_LIBS PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::X11)
target_link_libraries(qv_host_gtk PUBLIC ${QV_GTK_LIBS} ${CMAKE_DL_LIBS})
# The tray loads the indicator library when it is made (gtk_tray.cpp): its
# headers only, no link.
target_include_directories(qv_host_gtk PUBLIC $<TARGET_PROPERTY:PkgConfig::APPINDICATOR,INTERFACE_INCLUDE_DIRECTORIES>)
qv_library(qv_app ${QV_APP_SRC})

include(cmake/context.cmake)

# Static libraries refer to each other both ways (modules call platform
# functions that the chosen backend defines), so they are linked as one group.
set(QV_CORE_LIBS qv_app qv_context qv_framework qv_platform qv_base)
function(qv_link target backend host)
  string(REPLACE ";" "," group "${ARGN};${QV_CORE_LIBS};${host};${backend}")
  string(REGEX REPLACE "^," "" group "${group}")
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${group}>" qv_deps
    PkgConfig::PORTAUDIO PkgConfig::ALSA PkgConfig::LIBSECRET)
  if(backend STREQUAL "qv_platform_linux")
    target_link_libraries(${target} PRIVATE PkgConfig::QV_DESKTOP)
  endif()
endfunction()

# The application runs on the desktop host; without a display it falls back
# to the headless host (and says so). The ThreadSanitizer tree starts the
# normal tree's instead.
if(QV_TSAN)
  set(QV_QUORVELIN_FILE ${QV_TSAN_QUORVELIN})
else()
  add_executable(quorvelin ${CMAKE_SOURCE_DIR}/src/main.cpp ${QV_GTK_DEFAULT_HOST})
  qv_link(quorvelin qv_platform_linux qv_host_gtk qv_host_headless)
  target_link_libraries(quorvelin PRIVATE ${QV_GTK_LIBS})
  set(QV_QUORVELIN_FILE $<TARGET_FILE:quorvelin>)
endif()

if(QV_BUILD_TESTS)
  include(GoogleTest)
  add_library(qv_testing INTERFACE)
  target_link_libraries(qv_testing INTERFACE GTest::gtest GTest::gmock GTest::gtest_main qv_httplib PkgConfig::OPUSFILE)
  file(GLOB_RECURSE QV_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB_RECURSE QV_TEST_SUPPORT CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp)
  if(QV_TSAN)
    list(TRANSFORM QV_TSAN_TEST_SUPPORT REPLACE "(.+)" "${CMAKE_SOURCE_DIR}/tests/support/\\1.cpp" OUTPUT_VARIABLE QV_TEST_SUPPORT)
  endif()
  if(NOT QV_TEST_SUPPORT)
    set(QV_TEST_SUPPORT ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(qv_test_support STATIC ${QV_TEST_SUPPORT})
  target_link_libraries(qv_test_support PUBLIC qv_deps GTest::gtest GTest::gmock qv_httplib PkgConfig::OPUSFILE PkgConfig::X11)
  # The desktop tests' helper programs (the ThreadSanitizer tree runs none).
  if(NOT QV_TSAN)
    # Another application with a GTK text field, for the desktop tests.
    add_executable(qv_text_field ${CMAKE_SOURCE_DIR}/tests/programs/text_field.cpp)
    target_link_libraries(qv_text_field PRIVATE PkgConfig::GTK)
    # A drag source that drops a link through XDND, and a page evaluator the
    # desktop tests preload into the executable to run script in its pages.
    add_executable(qv_xdnd_drop ${CMAKE_SOURCE_DIR}/tests/programs/xdnd_drop.cpp)
    target_link_libraries(qv_xdnd_drop PRIVATE PkgConfig::X11)
    # And a probe preloaded to see the order of the executable's first steps.
    add_library(qv_start_order_probe MODULE ${CMAKE_SOURCE_DIR}/tests/programs/start_order_probe.cpp)
    target_link_libraries(qv_start_order_probe PRIVATE ${CMAKE_DL_LIBS})
    add_library(qv_page_evaluator MODULE ${CMAKE_SOURCE_DIR}/tests/programs/page_evaluator.cpp)
    target_link_libraries(qv_page_evaluator PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
    target_include_directories(qv_page_evaluator PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(qv_test_support PUBLIC QV_TEXT_FIELD_EXE="$<TARGET_FILE:qv_text_field>"
      QV_QUORVELIN_EXE="$<TARGET_FILE:quorvelin>" QV_XDND_DROP_EXE="$<TARGET_FILE:qv_xdnd_drop>"
      QV_PAGE_EVALUATOR_LIB="$<TARGET_FILE:qv_page_evaluator>" QV_START_ORDER_PROBE_LIB="$<TARGET_FILE:qv_start_order_probe>")
    # The panel's side of the tray speaks GDBus and the desktop helpers call
    # GTK and WebKit; only programs that use them (on the desktop libraries
    # already) link them, so the others need their headers here and no more.
    target_include_directories(qv_test_support PRIVATE
      $<TARGET_PROPERTY:PkgConfig::QV_DESKTOP,INTERFACE_INCLUDE_DIRECTORIES>
      $<TARGET_PROPERTY:PkgConfig::WEBKIT,INTERFACE_INCLUDE_DIRECTORIES>
      $<TARGET_PROPERTY:PkgConfig::GTK,INTERFACE_INCLUDE_DIRECTORIES>)
    add_dependencies(qv_test_support qv_text_field qv_xdnd_drop qv_page_evaluator qv_start_order_probe quorvelin)
  endif()
  foreach(test_src ${QV_TESTS})
    get_filename_component(test_name ${test_src} NAME_WE)
    # The whole-desktop tests run GTK, WebKit and X11 like the gtk tests do.
    if(QV_SANITIZE AND (test_name IN_LIST QV_NOT_UNDER_SANITIZERS OR test_name MATCHES "_desktop_test$"))
      continue()
    endif()
    if(QV_TSAN AND NOT test_name IN_LIST QV_TSAN_TESTS)
      continue()
    endif()
    add_executable(${test_name} ${test_src})
    if(test_name MATCHES "_linux_test$")
      qv_link(${test_name} qv_platform_linux qv_host_headless qv_test_support)
    elseif(test_name MATCHES "_gtk_test$")
      qv_link(${test_name} qv_platform_fake qv_host_gtk qv_host_headless qv_test_support)
      target_link_libraries(${test_name} PRIVATE ${QV_GTK_LIBS})
    elseif(test_name MATCHES "_desktop_test$")
      qv_link(${test_name} qv_platform_linux qv_host_gtk qv_host_headless qv_test_support)
      target_link_libraries(${test_name} PRIVATE ${QV_GTK_LIBS})
    else()
      qv_link(${test_name} qv_platform_fake qv_host_headless qv_test_support)
    endif()
    target_link_libraries(${test_name} PRIVATE qv_testing)
    target_compile_definitions(${test_name} PRIVATE
      QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_BINARY_DIR="${CMAKE_BINARY_DIR}" QV_DIST_DIR="${QV_DIST_DIR}"
      QV_QUORVELIN_EXE="${QV_QUORVELIN_FILE}")
    if(TARGET quorvelin)
      add_dependencies(${test_name} quorvelin)
    endif()
    gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
  # No include runs up a layer (it reads the sources' include lines, nothing is built).
  add_test(NAME include_layers COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
           -DWORK_DIR=${CMAKE_BINARY_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/include_layers_check.cmake)
  if(QV_TSAN)
    # What the ThreadSanitizer tree builds: its tests and what they link.
    add_custom_target(qv_tsan_tests)
    add_dependencies(qv_tsan_tests ${QV_TSAN_TESTS})
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/ui/package.json AND NOT QV_SANITIZE AND NOT QV_TSAN)
    add_test(NAME ui_unit COMMAND npm --prefix ${CMAKE_SOURCE_DIR}/ui run --silent test:unit)
    set_tests_properties(ui_unit PROPERTIES ENVIRONMENT "NO_COLOR=1;CI=true" TIMEOUT 600)
    # A tree configured with other product addresses hands them to the page it builds.
    add_test(NAME ui_handover COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
             -DWORK_DIR=${CMAKE_BINARY_DIR}/ui_handover_check -DGIVEN_API=${QV_API_URL} -DGIVEN_WEB=${QV_WEB_URL}
             -P ${CMAKE_SOURCE_DIR}/cmake/ui_handover_check.cmake)
    set_tests_properties(ui_handover PROPERTIES TIMEOUT 600)
    add_test(NAME ui_browser COMMAND npm --prefix ${CMAKE_SOURCE_DIR}/ui run --silent test:browser)
    # The page was built with this build's product addresses: the tests check that they reached it.
    set_tests_properties(ui_browser PROPERTIES
      ENVIRONMENT "NO_COLOR=1;QV_DIST_DIR=${QV_DIST_DIR};QV_API_URL=${QV_API_URL};QV_WEB_URL=${QV_WEB_URL}" TIMEOUT 600)
  endif()
endif()

if(QV_BUILD_BENCH)
  # The bare WebKitGTK program the desktop figures compare against
  # (bench/desktop/figures.sh runs both).
  add_executable(qv_bare_webviews ${CMAKE_SOURCE_DIR}/bench/desktop/bare_webviews.cpp)
  target_link_libraries(qv_bare_webviews PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
  file(GLOB QV_BENCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(bench_src ${QV_BENCHES})
    get_filename_component(bench_name ${bench_src} NAME_WE)
    add_executable(bench_${bench_name} ${bench_src})
    # Benchmarks may use the test helpers (the test application, fixtures).
    set(bench_extra)
    if(QV_BUILD_TESTS)
      set(bench_extra qv_test_support)
    endif()
    if(bench_name MATCHES "_linux$")
      qv_link(bench_${bench_name} qv_platform_linux qv_host_headless ${bench_extra})
    else()
      qv_link(bench_${bench_name} qv_platform_fake qv_host_headless ${bench_extra})
    endif()
    target_link_libraries(bench_${bench_name} PRIVATE benchmark::benchmark PkgConfig::OPUSFILE)
  endforeach()
endif()
