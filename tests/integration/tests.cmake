# Integration tests inside the simulated Mac (sim/run): Python unittest modules that
# drive quelmor-harness and small probe programs built here. They need root and skip
# otherwise.

# Disk discovery, target safety and image inspection.
add_executable(quelmor-disk-probe ${CMAKE_CURRENT_LIST_DIR}/disk_probe.cpp)
target_link_libraries(quelmor-disk-probe PRIVATE quelmor_lib)
add_test(NAME integration_disk_discovery
         COMMAND /usr/bin/python3 -m unittest -v test_disk_discovery
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(integration_disk_discovery PROPERTIES
  LABELS "integration" TIMEOUT 600
  ENVIRONMENT "QUELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  REQUIRED_FILES "${CMAKE_BINARY_DIR}/bin/quelmor-harness;${CMAKE_BINARY_DIR}/bin/quelmor-disk-probe")

# Volume information: the diskutil view and the on-disk signatures of fixture images.
add_test(NAME integration_volume_info
         COMMAND /usr/bin/python3 -m unittest -v test_volume_info
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(integration_volume_info PROPERTIES
  LABELS "integration" TIMEOUT 600
  ENVIRONMENT "QUELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  REQUIRED_FILES "${CMAKE_BINARY_DIR}/bin/quelmor-harness")

# Raw and file-system backups: copies, ISO extraction, refusals, cancellation.
add_test(NAME integration_backup
         COMMAND /usr/bin/python3 -m unittest -v test_backup
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(integration_backup PROPERTIES
  LABELS "integration" TIMEOUT 600
  ENVIRONMENT "QUELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  REQUIRED_FILES "${CMAKE_BINARY_DIR}/bin/quelmor-harness")

# Image writing: bytes on the drive, events, refusals, decoder faults, completion, cancel.
add_test(NAME integration_burn
         COMMAND /usr/bin/python3 -m unittest -v test_burn
         WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(integration_burn PROPERTIES
  LABELS "integration" TIMEOUT 600
  ENVIRONMENT "QUELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  REQUIRED_FILES "${CMAKE_BINARY_DIR}/bin/quelmor-harness")

# Device gate, sudo_sh, tool lookup, process runner; dependency and driver check.
add_executable(quelmor-runner-probe ${CMAKE_CURRENT_LIST_DIR}/runner_probe.cpp)
target_link_libraries(quelmor-runner-probe PRIVATE quelmor_lib)
foreach(suite runner dependencies)
  add_test(NAME integration_${suite}
           COMMAND /usr/bin/python3 -m unittest -v test_${suite}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(integration_${suite} PROPERTIES
    LABELS "integration" TIMEOUT 900
    ENVIRONMENT "QUELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    REQUIRED_FILES "${CMAKE_BINARY_DIR}/bin/quelmor-harness;${CMAKE_BINARY_DIR}/bin/quelmor-runner-probe")
endforeach()

# Format and repair: the erase and repair commands really change the simulated drives.
foreach(suite format_disk repair_disk)
  add_test(NAME integration_${suite}
           COMMAND /usr/bin/python3 -m unittest -v test_${suite}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(integration_${suite} PROPERTIES
    LABELS "integration" TIMEOUT 600
    ENVIRONMENT "QUELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    REQUIRED_FILES "${CMAKE_BINARY_DIR}/bin/quelmor-harness")
endforeach()

# Secure erase and boot check: fixture drives, contents read back as root.
foreach(suite secure_erase boot_check)
  add_test(NAME integration_${suite}
           COMMAND /usr/bin/python3 -m unittest -v test_${suite}
           WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(integration_${suite} PROPERTIES
    LABELS "integration" TIMEOUT 900
    ENVIRONMENT "QUELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    REQUIRED_FILES "${CMAKE_BINARY_DIR}/bin/quelmor-harness")
endforeach()
