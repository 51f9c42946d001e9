# Installing: the bundle under lib/zentrova, a link in bin, the icons in the
# hicolor theme, a desktop entry that also takes the deep-link scheme and the
# polkit action under which a system-wide bundle updates itself.
set(ZENTROVA_DEEP_LINK_SCHEME "zentrova-desktop")
set(_bundle_dest lib/zentrova/Zentrova.app)

install(TARGETS zentrova_desktop RUNTIME DESTINATION ${_bundle_dest}/Contents/MacOS)
install(FILES ${ZENTROVA_BUNDLE}/Contents/Info.plist DESTINATION ${_bundle_dest}/Contents)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/icons/ DESTINATION ${_bundle_dest}/Contents/Resources)

foreach(_icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET _icon 0 _file)
  list(GET _icon 1 _size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${_file}
          DESTINATION share/icons/hicolor/${_size}/apps
          RENAME ${ZENTROVA_IDENTIFIER}.png)
endforeach()

# The link and the entry name the prefix given to `cmake --install --prefix`,
# so they are written at install time.
install(CODE "
  set(ZENTROVA_EXECUTABLE \"${ZENTROVA_EXECUTABLE}\")
  set(ZENTROVA_IDENTIFIER \"${ZENTROVA_IDENTIFIER}\")
  set(ZENTROVA_DEEP_LINK_SCHEME \"${ZENTROVA_DEEP_LINK_SCHEME}\")
  set(ZENTROVA_BUNDLE_DEST \"${_bundle_dest}\")
  set(ZENTROVA_DESKTOP_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/com.zentrova.desktop.desktop.in\")
  set(ZENTROVA_POLICY_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/com.zentrova.desktop.policy.in\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_entry.cmake\")
")
