# The layering, checked over the source tree (cmake -P):
#
#   cmake -DIS_SOURCE_DIR=ROOT -DIS_LAYERS=TABLE -P check_includes.cmake
#
# TABLE holds one entry per subsystem library, "|" between entries:
# FOLDER:FOLDERS IT LINKS (directly or through them, ","):ITS SOURCES (",").
# tests/CMakeLists.txt makes it from the libraries' link table.
#
# - Every #include "DIR/..." of a file of a subsystem folder names its own
#   folder or one the folder links: a layer sees only itself and what lies
#   below it.
# - A header whose top comment holds the line
#       // Private to this folder and its tests.
#   is included only from its own folder and from tests/FOLDER/.
# - Every .cpp file directly in a subsystem folder is a source of its
#   library.
# Every violation is listed, and the check fails.
cmake_minimum_required(VERSION 3.16)
set(marker "// Private to this folder and its tests.")

string(REPLACE "|" ";" entries "${IS_LAYERS}")
set(folders "")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^([^:]+):([^:]*):(.*)$")
    message(FATAL_ERROR "bad table entry '${entry}'")
  endif()
  set(folder ${CMAKE_MATCH_1})
  list(APPEND folders ${folder})
  string(REPLACE "," ";" links_${folder} "${CMAKE_MATCH_2}")
  string(REPLACE "," ";" sources_${folder} "${CMAKE_MATCH_3}")
endforeach()

# The #include "..." lines of a file, as "LINE_NUMBER:PATH" entries.
function(quoted_includes file out)
  # Read whole and cut at line ends; the characters that CMake lists treat
  # specially are set aside first, so that every line stays one element.
  file(READ ${file} content)
  string(REPLACE ";" "<semicolon>" content "${content}")
  string(REPLACE "[" "<open>" content "${content}")
  string(REPLACE "]" "<close>" content "${content}")
  string(REPLACE "\\" "<backslash>" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(found "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      list(APPEND found "${number}:${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(problems "")

# Headers private to their folder.
set(private "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE headers RELATIVE ${IS_SOURCE_DIR} ${IS_SOURCE_DIR}/${folder}/*.h)
  foreach(header IN LISTS headers)
    file(STRINGS ${IS_SOURCE_DIR}/${header} marked REGEX "^// Private to this folder and its tests\\.$")
    if(marked)
      list(APPEND private ${header})
    endif()
  endforeach()
endforeach()

set(scanned ${folders} tools bench examples tests)
foreach(top IN LISTS scanned)
  if(NOT IS_DIRECTORY ${IS_SOURCE_DIR}/${top})
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE ${IS_SOURCE_DIR}
       ${IS_SOURCE_DIR}/${top}/*.h ${IS_SOURCE_DIR}/${top}/*.cpp ${IS_SOURCE_DIR}/${top}/*.c)
  foreach(file IN LISTS files)
    quoted_includes(${IS_SOURCE_DIR}/${file} includes)
    foreach(include IN LISTS includes)
      string(REGEX MATCH "^([0-9]+):(.*)$" _ "${include}")
      set(line ${CMAKE_MATCH_1})
      set(path ${CMAKE_MATCH_2})
      string(REGEX REPLACE "/.*" "" target_folder "${path}")
      # A layer's includes stay inside it and below it.
      if(top IN_LIST folders AND target_folder IN_LIST folders AND NOT target_folder STREQUAL top)
        if(NOT target_folder IN_LIST links_${top})
          string(REPLACE ";" ", " seen "${links_${top}}")
          if(seen STREQUAL "")
            set(seen "nothing")
          endif()
          list(APPEND problems
               "${file}:${line}: includes ${path}, but ${top}/ sees only itself and what it links (${seen})")
        endif()
      endif()
      # A private header stays in its folder and the folder's tests.
      if(path IN_LIST private)
        string(REGEX REPLACE "/.*" "" owner "${path}")
        string(FIND "${file}" "${owner}/" inOwner)
        string(FIND "${file}" "tests/${owner}/" inTests)
        if(NOT inOwner EQUAL 0 AND NOT inTests EQUAL 0)
          list(APPEND problems
               "${file}:${line}: includes ${path}, which is private to ${owner}/ and its tests")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

# Every source of a folder is built.
foreach(folder IN LISTS folders)
  file(GLOB files RELATIVE ${IS_SOURCE_DIR}/${folder} ${IS_SOURCE_DIR}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    if(NOT file IN_LIST sources_${folder})
      list(APPEND problems "${folder}/${file}: not a source of its library (${folder}/CMakeLists.txt)")
    endif()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems count)
  string(REPLACE ";" "\n" text "${problems}")
  message(FATAL_ERROR "${count} layering problem(s):\n${text}")
endif()
list(LENGTH private privateCount)
message("layering: every include follows the link table; ${privateCount} private headers stay in their folders")
