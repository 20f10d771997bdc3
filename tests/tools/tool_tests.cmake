# The stand-alone host driven as a user drives it.
if(TARGET stitch)
  if(NOT TARGET is_fixture_png)
    add_executable(is_fixture_png ${CMAKE_CURRENT_SOURCE_DIR}/tools/fixture_png.cpp)
    target_link_libraries(is_fixture_png PRIVATE is_test_support)
  endif()

  foreach(name usage run script gc interrupt)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tools/stitch_${name}_test.sh)
      # The programs run are built with the sanitizers themselves when
      # those are on; nothing is preloaded into bash.
      is_process_test(stitch_${name} tools/stitch_${name}_test.sh)
    endif()
  endforeach()
endif()
