# cmake -DDESKTOP_DIR=<folder> -P desktop_layers.cmake
# The desktop application's folders are layers, from the top: app, main, session, files, look,
# shell. A file may include its own folder and the ones below it, never one above: what two
# layers share lives below both. Fails naming every include that runs up, with its line.

set(layers app main session files look shell)
if(NOT IS_DIRECTORY "${DESKTOP_DIR}")
  message(FATAL_ERROR "DESKTOP_DIR is not a folder: '${DESKTOP_DIR}'")
endif()

set(violations "")
foreach(folder IN LISTS layers)
  list(FIND layers ${folder} own_level)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DESKTOP_DIR}"
    "${DESKTOP_DIR}/${folder}/*.h" "${DESKTOP_DIR}/${folder}/*.cpp" "${DESKTOP_DIR}/${folder}/*.in")
  list(SORT files)
  foreach(file IN LISTS files)
    file(STRINGS "${DESKTOP_DIR}/${file}" lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]desktop/([a-z_]+)/")
        list(FIND layers ${CMAKE_MATCH_1} included_level)
        if(included_level GREATER_EQUAL 0 AND included_level LESS own_level)
          string(STRIP "${line}" line)
          string(APPEND violations "\n  desktop/${file}:${number}: ${line}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "desktop folders include a folder above them "
    "(app > main > session > files > look > shell):${violations}")
endif()
message(STATUS "desktop layers: no folder includes one above it")
