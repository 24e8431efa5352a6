# The headless harness over the real dispatcher (no simulated Mac needed).
add_test(NAME harness_dispatch
         COMMAND /usr/bin/python3 -m unittest -v test_harness
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(harness_dispatch PROPERTIES
  ENVIRONMENT "QUELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  REQUIRED_FILES "${CMAKE_BINARY_DIR}/bin/quelmor-harness")
