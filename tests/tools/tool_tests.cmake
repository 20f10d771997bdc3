# The stand-alone host driven as a user drives it.
if(TARGET stitch)
  if(NOT TARGET is_fixture_png)
    add_executable(is_fixture_png ${CMAKE_CURRENT_SOURCE_DIR}/tools/fixture_png.cpp)
    target_link_libraries(is_fixture_png PRIVATE is_test_support)
  endif()
  set(stitch_tests usage run script gc interrupt)

  # stitch's own photo handling, unit by unit (tools/*_test.cpp).
  is_gtest(tools is_stitch_formats is_stitch_relay $<$<BOOL:${IS_WITH_JPEG_TIFF}>:TIFF::TIFF>)

  if(IS_WITH_JPEG_TIFF)
    # JPEG and TIFF test photos made from the bundled examples.
    add_executable(is_fixture_photos ${CMAKE_CURRENT_SOURCE_DIR}/tools/fixture_photos.cpp)
    target_link_libraries(is_fixture_photos PRIVATE is_test_support JPEG::JPEG TIFF::TIFF)
    list(APPEND stitch_tests inputs formats orientation outputs temp_folder output_file)
  endif()
  if(NOT WIN32 AND NOT TARGET is_fault_shim)
    # Faults during the writing of the mosaic, preloaded into stitch.
    add_library(is_fault_shim MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tools/fault_shim.c)
    target_link_libraries(is_fault_shim PRIVATE ${CMAKE_DL_LIBS})
    set_target_properties(is_fault_shim PROPERTIES PREFIX "" SUFFIX ".so")
  endif()

  # Installs the build into a scratch prefix and packs it (not under the
  # sanitizers, whose programs are no package).
  is_process_test(stitch_install tools/stitch_install_test.sh ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND}
                  "${IS_SANITIZE}" "${IS_WITH_JPEG_TIFF}")

  foreach(name ${stitch_tests})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tools/stitch_${name}_test.sh)
      # The programs run are built with the sanitizers themselves when
      # those are on; nothing is preloaded into bash.
      is_process_test(stitch_${name} tools/stitch_${name}_test.sh)
    endif()
  endforeach()
endif()
