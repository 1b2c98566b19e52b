# The suite's PCI card table (platform/kit/suite_cards.txt: vendor, device,
# subsystem vendor, subsystem device, family per line) made into
#   <build>/generated/platform/kit/suite_cards_table.inc  the backend's table
#   <build>/libexec/qv/70-qv.rules                        the udev rules
# and the set-up scripts with the table beside them in <build>/libexec/qv/,
# as cmake --install puts them into <prefix>/libexec/qv/.
#
#   qv_suite_cards(<table> <rules template> <scripts...>)
function(qv_suite_cards table template)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table} ${template} ${ARGN})
  file(STRINGS ${table} lines REGEX "^0x")
  set(inc "// Made from platform/kit/suite_cards.txt by cmake/QvSuiteCards.cmake.\n")
  set(cases "")
  set(pci_rules "")
  set(hex "0x[0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^(${hex}) +(${hex}) +(${hex}) +(${hex}) +([a-z-]+)$")
      message(FATAL_ERROR "${table}: not \"vendor device subvendor subdevice family\": ${line}")
    endif()
    set(v ${CMAKE_MATCH_1})
    set(d ${CMAKE_MATCH_2})
    set(sv ${CMAKE_MATCH_3})
    set(sd ${CMAKE_MATCH_4})
    string(APPEND inc "{${v}, ${d}, ${sv}, ${sd}, \"${CMAKE_MATCH_5}\"},\n")
    if(cases)
      string(APPEND cases "|")
    endif()
    string(APPEND cases "${v}:${d}:${sv}:${sd}")
    string(APPEND pci_rules
      "SUBSYSTEM==\"pci\", ATTR{vendor}==\"${v}\", ATTR{device}==\"${d}\", "
      "ATTR{subsystem_vendor}==\"${sv}\", ATTR{subsystem_device}==\"${sd}\", "
      "RUN+=\"/bin/sh -c 'chgrp qv /sys%p/resource[0-5]; chmod g+rw /sys%p/resource[0-5]'\"\n")
  endforeach()
  set(QV_SUITE_CARD_CASES "${cases}")
  set(QV_SUITE_CARD_PCI_RULES "${pci_rules}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/platform/kit/suite_cards_table.inc
       CONTENT "${inc}")
  set(out ${CMAKE_BINARY_DIR}/libexec/qv)
  configure_file(${template} ${out}/70-qv.rules @ONLY)
  configure_file(${table} ${out}/suite_cards.txt COPYONLY)
  foreach(script IN LISTS ARGN)
    get_filename_component(name ${script} NAME)
    file(COPY ${script} DESTINATION ${out}
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
  endforeach()
endfunction()
