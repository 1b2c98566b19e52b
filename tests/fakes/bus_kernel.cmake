# qv_bus_kernel_tests(target label): the tests of a test program run a second
# time with the cards of their fake buses served through the Linux kit backend
# over the test kernel (sysfs tree, VFIO, port seam) instead of the fake
# backend; CTest names them with the suffix "@LinuxVfio".
function(qv_bus_kernel_tests target label)
  if(TARGET ${target})
    gtest_discover_tests(${target} TEST_SUFFIX "@LinuxVfio"
      PROPERTIES LABELS ${label} ENVIRONMENT "QV_TEST_BUS_KERNEL=vfio"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# qv_bus_kernel_run(target name filter label): one CTest entry that runs the
# tests of a test program matching the gtest filter over the Linux backend
# (the program process tests: the programs started on the test kernel).
function(qv_bus_kernel_run target name filter label)
  if(TARGET ${target})
    add_test(NAME ${name}@LinuxVfio COMMAND ${target} --gtest_filter=${filter})
    set_tests_properties(${name}@LinuxVfio PROPERTIES LABELS "${label};linuxvfio"
      ENVIRONMENT "QV_TEST_BUS_KERNEL=vfio" TIMEOUT 900)
  endif()
endfunction()
