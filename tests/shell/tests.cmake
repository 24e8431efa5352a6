# Shell unit tests: asset table, context and capability, menu; run under Xvfb since
# the menu tests build real GTK objects.
quelmor_asset_table(SHELL_FIXTURE_ASSETS shell_test::fixture_table ${CMAKE_CURRENT_LIST_DIR}/fixture_assets)
quelmor_asset_table(SHELL_APP_ASSETS shell_test::app_table ${PROJECT_SOURCE_DIR}/src)
file(GLOB SHELL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(quelmor-shell-tests ${SHELL_TEST_SOURCES} ${SHELL_FIXTURE_ASSETS} ${SHELL_APP_ASSETS})
target_link_libraries(quelmor-shell-tests PRIVATE quelmor_shell GTest::gtest GTest::gtest_main GTest::gmock)
target_compile_definitions(quelmor-shell-tests PRIVATE
  FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixture_assets"
  APP_JSON_PATH="${CMAKE_BINARY_DIR}/backend/shell/config/app.json"
  CAPABILITY_JSON_PATH="${PROJECT_SOURCE_DIR}/backend/config/capability.json"
  RELEASE_TOOL_PATH="${PROJECT_SOURCE_DIR}/scripts/release")
add_test(NAME shell_unit_tests
  COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/desktop.py -- $<TARGET_FILE:quelmor-shell-tests>)
set_tests_properties(shell_unit_tests PROPERTIES TIMEOUT 120)
