# The tests that need DMA, which only a card bound to vfio-pci gives: they
# stay out of the runs over cards bound to no driver. The driver functions
# behind them then refuse with the kit's DMA text: the scaler's curve and
# event reads of type-41 (9054) modules (TRV_read_data, TRV_read_events) and
# the hardware test's memory test of such a module; the photon-counting
# driver's detector FPGA load, FIFO streams, block reads and memory fills by
# transfer, its memory and speed tests and the bridge DMA engine itself.
# (A function, as the callers' folders do not see this file's variables.)
function(qv_tests_needing_dma out)
  set(tests
    TrvHwModule.FullRunWithTrigger
    TrvHwRead.CurvesOnType41
    TrvHwRead.EventsOnType41
    TrvTestProcess.GoodCardPassesAndAnAddressFaultIsReported
    ZpnDetectorLoad.*
    ZpnFifo.NoLossOnEveryPath
    ZpnFifo.MergingAndMarkersThroughTheRing
    ZpnFifo.HoldBackWhileRunningThenEverythingAfterTheStop
    ZpnBlockTransfer.ActionsAndAccessTypes
    ZpnBlockTransfer.DmaReachesTheWindowThroughEitherLocalSpace
    ZpnBlockTransfer.MismatchesCountOnlyInStandaloneMode
    ZpnBlockTransfer.RangesOutsideTheMemoryAreRefused
    ZpnFifo.FailureInTheMiddleDeliversTheSameRecordsNextTime
    ZpnFifo.TwoPhaseStopAndEvents
    ZpnFillHw.TransferWithoutBufferOrWithAFailingWrite
    ZpnFpga.ConfigurationFromFiles
    ZpnFpga.DmaPathRestoresTheLocalBaseOnBothOutcomes
    ZpnFpga.NoDoneGives109
    ZpnMemTest.GoodCardPassesEveryGeometryAndAccess
    ZpnMemTest.LostComplementWriteIsSeenAtWordZeroOnly
    ZpnMemTest.SpeedTestRunsEveryMethodOfItsModule
    ZpnMemTestTwoTdc.FlippedBitStopsAndResumesBehindIt
    ZpnMemTestTwoTdc.GoodCardAndTheMemoryMask
    ZpnMemTestTwoTdc.LostComplementWriteIsSeenAtWordZeroOnly
    ZpnMemTestTwoTdc.SimulationKeepsTheRandomSequenceInStep
    ZpnMemTestTwoTdc.SpeedTestRunsEveryMethodOfItsModule
    ZpnMemTestTwoTdc.SpeedTestWithAFailingDma
    ZpnRead.PathsAgree
    ZpnRead.TwoTdcBlockMapping
    ZpnXil.AlignmentSplitsCopiesAndDma
    ZpnXil.BridgeCardsReadTheirWindowByBridgeDma
    ZpnXil.FailuresEndTheTransfer
    ZpnXil.LargeBlocksSplitIntoEngineTransfers
    ZpnXil.OpenRefusals
    ZpnXil.SmallCapacityTakesSeveralRounds
    ZpnXil.TheListedCasesOfTheSplit)
  string(JOIN ":" filter ${tests})
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# qv_bus_kernel_tests(target label): the tests of a test program run twice
# more with the cards of their fake buses served through the Linux kit
# backend over the test kernel instead of the fake backend: bound to
# vfio-pci (VFIO; CTest suffix "@LinuxVfio") and bound to no driver (their
# sysfs resource files; suffix "@LinuxSysfs").
function(qv_bus_kernel_tests target label)
  qv_tests_needing_dma(QV_DMA_FILTER)
  if(TARGET ${target})
    gtest_discover_tests(${target} TEST_SUFFIX "@LinuxVfio"
      PROPERTIES LABELS ${label} ENVIRONMENT "QV_TEST_BUS_KERNEL=vfio"
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${target} TEST_SUFFIX "@LinuxSysfs"
      TEST_FILTER "-${QV_DMA_FILTER}"
      PROPERTIES LABELS ${label} ENVIRONMENT "QV_TEST_BUS_KERNEL=sysfs"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# qv_bus_kernel_run(target name filter label): CTest entries that run the
# tests of a test program matching the gtest filter over the Linux backend
# (the program process tests: the programs started on the test kernel), once
# per way of reaching the cards.
function(qv_bus_kernel_run target name filter label)
  qv_tests_needing_dma(QV_DMA_FILTER)
  if(TARGET ${target})
    add_test(NAME ${name}@LinuxVfio COMMAND ${target} --gtest_filter=${filter})
    set_tests_properties(${name}@LinuxVfio PROPERTIES LABELS "${label};linuxvfio"
      ENVIRONMENT "QV_TEST_BUS_KERNEL=vfio" TIMEOUT 900)
    add_test(NAME ${name}@LinuxSysfs COMMAND ${target} --gtest_filter=${filter}-${QV_DMA_FILTER})
    set_tests_properties(${name}@LinuxSysfs PROPERTIES LABELS "${label};linuxsysfs"
      ENVIRONMENT "QV_TEST_BUS_KERNEL=sysfs" TIMEOUT 900)
  endif()
endfunction()
