# The layers' includes point down only: nothing under platform/ includes
# framework/ or src/, nothing under framework/ includes src/, and of src/
# only the start-up (lib.cpp, main.cpp) includes src/lib.hpp, since start-up
# assembles every other module. An include is read as written from the
# source root or, when that names a file beside the includer, relative to it.
#
# Run by CTest: cmake -DSOURCE_DIR=... -DWORK_DIR=... -P include_layers_check.cmake
# It first runs over a small tree of its own with known offences, so that a
# reader that stopped seeing includes fails here instead of passing forever.

# Sets `out` to one line per offending include: "file: include -> why".
function(qv_layer_offences root out)
  set(found "")
  file(GLOB_RECURSE files RELATIVE ${root}
       ${root}/platform/*.hpp ${root}/platform/*.cpp ${root}/platform/*.h
       ${root}/framework/*.hpp ${root}/framework/*.cpp ${root}/framework/*.h
       ${root}/src/*.hpp ${root}/src/*.cpp ${root}/src/*.h)
  list(SORT files)
  foreach(f ${files})
    file(STRINGS ${root}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
    get_filename_component(dir ${f} DIRECTORY)
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" inc "${line}")
      if(NOT inc MATCHES "^(base|platform|framework|src)/")
        cmake_path(SET beside NORMALIZE "${dir}/${inc}")
        if(NOT beside MATCHES "^\\.\\./" AND EXISTS ${root}/${beside})
          set(inc ${beside})
        endif()
      endif()
      set(why "")
      if(f MATCHES "^platform/" AND inc MATCHES "^(framework|src)/")
        set(why "platform/ stands below framework/ and src/")
      elseif(f MATCHES "^framework/" AND inc MATCHES "^src/")
        set(why "framework/ stands below src/")
      elseif(f MATCHES "^src/" AND inc STREQUAL "src/lib.hpp" AND NOT f MATCHES "^src/(lib|main)\\.cpp$")
        set(why "start-up stands above the modules it assembles")
      endif()
      if(why)
        list(APPEND found "${f}: ${inc} -> ${why}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The reader's own cases: each file with its include lines, and the offences
# the tree must give (in file order).
set(fixture ${WORK_DIR}/include_layers_fixture)
file(REMOVE_RECURSE ${fixture})
set(cases
  "platform/cg_event.hpp|#include \"framework/host.hpp\"\n#include \"base/error.hpp\""
  "platform/linux/keychain.cpp|  #  include \"src/config.hpp\"\n#include <libsecret/secret.h>"
  "platform/fake/pasteboard.cpp|#include \"../../framework/app.hpp\"\n#include \"platform/pasteboard.hpp\""
  "platform/http.cpp|#include \"platform/http.hpp\"\n#include <curl/curl.h>\n#include \"url.hpp\""
  "platform/url.hpp|// #include \"src/lib.hpp\" is not an include"
  "framework/app.hpp|#include \"platform/process.hpp\""
  "framework/hosts/gtk/gtk_host.cpp|#include \"src/windows.hpp\"\n#include \"framework/app.hpp\""
  "src/windows.cpp|#include \"src/lib.hpp\""
  "src/monitor_follow.cpp|#include \"lib.hpp\"\n#include \"src/windows.hpp\""
  "src/lib.cpp|#include \"src/lib.hpp\""
  "src/main.cpp|#include \"src/lib.hpp\""
  "src/lib.hpp|#include \"framework/app.hpp\"")
set(expected
  "framework/hosts/gtk/gtk_host.cpp: src/windows.hpp -> framework/ stands below src/"
  "platform/cg_event.hpp: framework/host.hpp -> platform/ stands below framework/ and src/"
  "platform/fake/pasteboard.cpp: framework/app.hpp -> platform/ stands below framework/ and src/"
  "platform/linux/keychain.cpp: src/config.hpp -> platform/ stands below framework/ and src/"
  "src/monitor_follow.cpp: src/lib.hpp -> start-up stands above the modules it assembles"
  "src/windows.cpp: src/lib.hpp -> start-up stands above the modules it assembles")
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(GET parts 1 text)
  file(WRITE ${fixture}/${name} "${text}\n")
endforeach()
qv_layer_offences(${fixture} got)
if(NOT got STREQUAL expected)
  string(REPLACE ";" "\n  " got_text "${got}")
  string(REPLACE ";" "\n  " expected_text "${expected}")
  message(FATAL_ERROR "the include reader is wrong on its own cases; found:\n  ${got_text}\nexpected:\n  ${expected_text}")
endif()
file(REMOVE_RECURSE ${fixture})

qv_layer_offences(${SOURCE_DIR} got)
if(got)
  string(REPLACE ";" "\n  " got_text "${got}")
  message(FATAL_ERROR "includes that run up a layer:\n  ${got_text}")
endif()
