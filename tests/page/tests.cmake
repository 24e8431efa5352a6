# Page tests: the page of src/ in the application's own web view under WebKitWebDriver
# and Xvfb, its calls answered by a scripted fake or by the real backend inside the
# simulated Mac. One ctest entry per test file (page.NAME for test_NAME.py).
set(PAGE_TEST_DATA_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_page_test.cpp)
set(PAGE_TEST_DATA_HPP ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_page_test.hpp)
embed_texts(${PAGE_TEST_DATA_CPP} ${PAGE_TEST_DATA_HPP} page_test ${CMAKE_CURRENT_LIST_DIR}/variant/harness.js)
add_executable(quelmor-to-usb-page ${CMAKE_CURRENT_LIST_DIR}/variant/main.cpp ${PAGE_TEST_DATA_CPP})
target_include_directories(quelmor-to-usb-page PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(quelmor-to-usb-page PRIVATE quelmor_shell quelmor_app_assets)

# Each file starts web views of several processes: two slots of ctest -j each.
# The label makes ctest print the suite's run time ("Label Time Summary").
file(GLOB PAGE_TEST_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
foreach(test_file ${PAGE_TEST_FILES})
  get_filename_component(test_module ${test_file} NAME_WE)
  string(REGEX REPLACE "^test_" "" test_name ${test_module})
  add_test(NAME page.${test_name}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_file.py ${test_module}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(page.${test_name} PROPERTIES
    TIMEOUT 900
    LABELS page
    PROCESSORS 2
    ENVIRONMENT "QUELMOR_BUILD_DIR=${CMAKE_BINARY_DIR};QUELMOR_PAGE_BINARY=$<TARGET_FILE:quelmor-to-usb-page>;QUELMOR_APP_BINARY=$<TARGET_FILE:quelmor-to-usb>")
endforeach()
