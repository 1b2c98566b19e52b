# Install-time step of qv_install_desktop_entry: fills the template
# QV_DESKTOP_TEMPLATE into QV_DESKTOP_OUT and installs that into
# <prefix>/share/applications.
#   @QV_EXEC_<PROGRAM>@  <prefix>/bin/<program> (TRV, GRT, TRV_TEST, QV_LOAD)
#   @QV_ICON_DIR@        <prefix>/share/icons/hicolor/scalable/apps
# A program path with blanks or other reserved characters goes into double
# quotes as the desktop-entry format wants it (", `, $ and \ escaped by a
# backslash, and then every backslash doubled by the format's own string
# escaping).
set(bin "${CMAKE_INSTALL_PREFIX}/bin")
set(quote "")
if(bin MATCHES "[] \t\n\"'\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" bin "${bin}")
  string(REPLACE "\"" "\\\"" bin "${bin}")
  string(REPLACE "`" "\\`" bin "${bin}")
  string(REPLACE "$" "\\$" bin "${bin}")
  string(REPLACE "\\" "\\\\" bin "${bin}")
  set(quote "\"")
endif()
foreach(program trv grt trv_test qv_load)
  string(TOUPPER ${program} up)
  set(QV_EXEC_${up} "${quote}${bin}/${program}${quote}")
endforeach()
set(QV_ICON_DIR "${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/scalable/apps")
configure_file("${QV_DESKTOP_TEMPLATE}" "${QV_DESKTOP_OUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${QV_DESKTOP_OUT}")
