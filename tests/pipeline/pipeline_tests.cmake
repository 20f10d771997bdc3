add_executable(e2e_fixture ${CMAKE_CURRENT_SOURCE_DIR}/pipeline/e2e_fixture.cpp)
target_link_libraries(e2e_fixture PRIVATE is_test_support)
if(TARGET stitch)
  add_test(NAME e2e_three_views
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/pipeline/e2e/run_views.sh ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(e2e_three_views PROPERTIES TIMEOUT 600 ENVIRONMENT "${IS_TEST_ENV}")
endif()
