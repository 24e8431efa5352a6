# Integration tests inside the simulated Mac (sim/run): Python unittest modules that
# drive quelmor-harness and small probe programs built here. They need root and skip
# otherwise.

add_executable(quelmor-disk-probe ${CMAKE_CURRENT_LIST_DIR}/disk_probe.cpp)
target_link_libraries(quelmor-disk-probe PRIVATE quelmor_lib)
add_executable(quelmor-runner-probe ${CMAKE_CURRENT_LIST_DIR}/runner_probe.cpp)
target_link_libraries(quelmor-runner-probe PRIVATE quelmor_lib)
add_executable(quelmor-forensic-probe ${CMAKE_CURRENT_LIST_DIR}/forensic_probe.cpp)
target_link_libraries(quelmor-forensic-probe PRIVATE quelmor_lib)
add_executable(quelmor-diagnose-probe ${CMAKE_CURRENT_LIST_DIR}/diagnose_probe.cpp)
target_link_libraries(quelmor-diagnose-probe PRIVATE quelmor_lib)

# integration_test(SUITE [TIMEOUT seconds] [PROBES program...]): runs test_SUITE.py.
function(integration_test suite)
  cmake_parse_arguments(ARG "" "TIMEOUT" "PROBES" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set(required "${CMAKE_BINARY_DIR}/bin/quelmor-harness")
  foreach(probe ${ARG_PROBES})
    list(APPEND required "${CMAKE_BINARY_DIR}/bin/${probe}")
  endforeach()
  add_test(NAME integration_${suite}
           COMMAND /usr/bin/python3 -m unittest -v test_${suite}
           WORKING_DIRECTORY ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set_tests_properties(integration_${suite} PROPERTIES
    LABELS "integration" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QUELMOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    REQUIRED_FILES "${required}")
endfunction()

# Disk discovery, target safety and image inspection.
integration_test(disk_discovery PROBES quelmor-disk-probe)
# Volume information: the diskutil view and the on-disk signatures of fixture images.
integration_test(volume_info)
# Raw and file-system backups: copies, ISO extraction, refusals, cancellation.
integration_test(backup)
# Image writing: bytes on the drive, events, refusals, decoder faults, completion, cancel.
integration_test(burn)
# Device gate, sudo_sh, tool lookup, process runner; dependency and driver check.
integration_test(runner TIMEOUT 900 PROBES quelmor-runner-probe)
integration_test(dependencies TIMEOUT 900 PROBES quelmor-runner-probe)
# Format and repair: the erase and repair commands really change the simulated drives.
integration_test(format_disk)
integration_test(repair_disk)
# Secure erase and boot check: fixture drives, contents read back as root.
integration_test(secure_erase TIMEOUT 900)
integration_test(boot_check)
# Directory scan: the executables as root helper, the launch through the sudo stand-in.
integration_test(forensic_scan PROBES quelmor-forensic-probe)
# Surface, sampled and speed tests: events, replies, the job, refusals, cancellation.
integration_test(diagnose TIMEOUT 900 PROBES quelmor-diagnose-probe)
# Full write-and-verify test: bytes on the drive, a fault drive, refusal, cancellation.
integration_test(full_test TIMEOUT 900)
# SMART reader: smartctl fixtures, diskutil's status line, the order of the sources.
integration_test(smart)
# Forensic analysis: golden reports of small worlds, the checks, the registration.
integration_test(forensic_analysis)
# Mounted-content analysis and file-system statistics: marker trees, hostile entries.
integration_test(forensic_content)
# Forensic hardware identity: card reader, USB device search, I/O registry, profiles.
integration_test(forensic_hardware)
# Forensic boot structures, partition tables, sector checksums and special structures.
integration_test(forensic_boot)
# File-system signatures, Linux superblocks and the ext name correction of the report.
integration_test(forensic_signatures)
# F3 test and volume listing: offered volumes, refusals, cancellation, runs of the bundled tools.
integration_test(f3 TIMEOUT 900)
# The Mac's own disks through every command that mounts or unmounts, with every kind of password.
integration_test(internal_disks TIMEOUT 900)
