# Tests of the simulated Mac (sim/): Python unittest modules in tests/sim, one ctest test
# per module. They need root (sim/run uses namespaces and loop devices) and skip otherwise.
# Sandboxes run side by side, so no RESOURCE_LOCK is needed.
file(GLOB QUELMOR_SIM_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/sim/test_*.py)
foreach(test_file ${QUELMOR_SIM_TESTS})
  get_filename_component(test_module ${test_file} NAME_WE)
  add_test(NAME sim_${test_module}
           COMMAND /usr/bin/python3 -m unittest -v ${test_module}
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/sim)
  set_tests_properties(sim_${test_module} PROPERTIES LABELS "sim" TIMEOUT 300)
endforeach()
