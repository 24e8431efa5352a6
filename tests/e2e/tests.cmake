# Smoke tests of the real window under Xvfb, driven through WebKitWebDriver, on a
# test variant of the application that serves tests/e2e/pages.
quelmor_asset_table(E2E_ASSETS e2e::test_table ${CMAKE_CURRENT_LIST_DIR}/pages)
add_executable(quelmor-to-usb-e2e ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp ${E2E_ASSETS})
target_link_libraries(quelmor-to-usb-e2e PRIVATE quelmor_shell)

add_test(NAME window_smoke
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_window.py
          --test-binary $<TARGET_FILE:quelmor-to-usb-e2e>
          --app-binary $<TARGET_FILE:quelmor-to-usb>)
set_tests_properties(window_smoke PROPERTIES TIMEOUT 180)

add_test(NAME window_update
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_update.py --test-binary $<TARGET_FILE:quelmor-to-usb-e2e>)
set_tests_properties(window_update PROPERTIES TIMEOUT 120)
