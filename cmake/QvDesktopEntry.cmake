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
# One filled copy per prefix, so that installs into several prefixes at once
# do not write the same file of the build tree.
string(MD5 prefix_key "${CMAKE_INSTALL_PREFIX}")
get_filename_component(out_name "${QV_DESKTOP_OUT}" NAME)
get_filename_component(out_dir "${QV_DESKTOP_OUT}" DIRECTORY)
set(out "${out_dir}/${prefix_key}/${out_name}")
configure_file("${QV_DESKTOP_TEMPLATE}" "${out}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${out}")
