# PCI card access over the kit: kernel device and card scan, bridge devices
# and DMA, bridge serial EEPROM; run against the fake bus.
file(GLOB _qv_pci_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_pci*.cpp)
if(TARGET qv_fakes AND _qv_pci_tests)
  qv_add_gtest(NAME qv_common_pci_tests LABEL common
               SOURCES ${_qv_pci_tests}
               LIBS qv_common qv_fakes)
endif()
