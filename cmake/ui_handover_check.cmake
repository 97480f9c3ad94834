# A build configured with other product addresses builds a page that names
# them (and not this tree's), as its native side does: the interface gets
# QV_API_URL and QV_WEB_URL from the build, not from its own sources.
# Run by CTest: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGIVEN_API=... -DGIVEN_WEB=... -P ui_handover_check.cmake
set(api "https://api.handover-check.test:8443/v2")
set(web "https://www.handover-check.test/")

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
          -DQV_API_URL=${api} -DQV_WEB_URL=${web}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with other addresses failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target qv_dist
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the page failed:\n${out}")
endif()

file(GLOB scripts ${WORK_DIR}/dist/assets/*.js)
if(NOT scripts)
  message(FATAL_ERROR "the build made no page script")
endif()
set(code "")
foreach(f ${scripts})
  file(READ ${f} part)
  string(APPEND code "${part}")
endforeach()
foreach(url ${api} ${web})
  string(FIND "${code}" "${url}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${url} did not reach the page")
  endif()
endforeach()
foreach(url ${GIVEN_API} ${GIVEN_WEB})
  string(REGEX REPLACE "/+$" "" url "${url}")
  string(FIND "${code}" "${url}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the page still names ${url}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "the page names ${api} and ${web}")
