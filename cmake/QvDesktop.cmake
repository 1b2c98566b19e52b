# Desktop entries, icons and file types of the installed programs.
#
#   qv_install_desktop_entry(<template.desktop.in>)
#
# installs the entry into <prefix>/share/applications with the installed
# paths filled in at install time (cmake/QvDesktopEntry.cmake), so that
# `cmake --install build --prefix <dir>` gives entries that run the
# programs of that prefix.
#
#   qv_install_icon(<icon.svg>)
#
# installs an icon into <prefix>/share/icons/hicolor/scalable/apps.
set(QV_DESKTOP_DIR ${PROJECT_SOURCE_DIR}/resources/desktop)

function(qv_install_desktop_entry template)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  install(CODE "
    set(QV_DESKTOP_TEMPLATE \"${template}\")
    set(QV_DESKTOP_OUT \"${PROJECT_BINARY_DIR}/desktop/${name}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/QvDesktopEntry.cmake\")
  ")
endfunction()

function(qv_install_icon icon)
  install(FILES ${icon} DESTINATION share/icons/hicolor/scalable/apps)
endfunction()
