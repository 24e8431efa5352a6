# Python unittest of the embedded scripts and of the include-layer check: one ctest
# per test file.
file(GLOB QUELMOR_SCRIPT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
foreach(test_file ${QUELMOR_SCRIPT_TESTS})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME scripts.${test_name}
           COMMAND python3 -m unittest -v ${test_name}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(scripts.${test_name} PROPERTIES ENVIRONMENT "QUELMOR_SUPERVISOR_PY=${QUELMOR_SUPERVISOR_PY}")
endforeach()
