# Tests of the Windows build itself, run under Wine by scripts/test-windows.sh.

# The DLL exports register_in_engine alone, undecorated, and imports only
# lua51.dll, KERNEL32 and msvcrt.
add_test(NAME windows.dll_exports_and_imports
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_dll.sh ${CMAKE_OBJDUMP}
                 $<TARGET_FILE:imagestitching>)

# Cancellation through a named kernel event set from another thread of a
# host that loads the DLL as the engine does.
add_executable(cancel_host ${CMAKE_CURRENT_SOURCE_DIR}/windows/cancel_host.cpp)
target_link_libraries(cancel_host PRIVATE is_test_support is_lua)
add_test(NAME windows.cancel_through_the_event
         COMMAND cancel_host $<TARGET_FILE:imagestitching> ${CMAKE_CURRENT_BINARY_DIR}/cancel_host_work)
set_tests_properties(windows.dll_exports_and_imports windows.cancel_through_the_event
                     PROPERTIES TIMEOUT 300 LABELS windows)

# The runtime's mathematics functions against glibc's, on calls recorded
# from a Linux run (scripts/test-windows.sh runs it).
add_executable(math_compare ${CMAKE_CURRENT_SOURCE_DIR}/windows/math_compare.cpp)
target_include_directories(math_compare PRIVATE ${PROJECT_SOURCE_DIR})

# stitch's own photo handling (JPEG and TIFF through the cross-built
# libjpeg-turbo and libtiff, folders, the mosaic's formats) and its output
# relay's pipe threads, as on Linux.
if(TARGET is_stitch_formats)
  is_gtest(tools is_stitch_formats is_stitch_relay)
endif()

# The free blocks of a 32-bit process that has loaded the plug-in, for the
# benchmark of the largest job (scripts/bench-windows.sh runs it).
add_executable(address_space ${CMAKE_CURRENT_SOURCE_DIR}/windows/address_space.cpp)
