# Run by `cmake --install`: the command link in bin, the desktop entry and
# the polkit action, all for the prefix of this installation.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_link "${_root}/bin/${ZENTROVA_EXECUTABLE}")
message(STATUS "Installing: ${_link}")
file(MAKE_DIRECTORY "${_root}/bin")
file(REMOVE "${_link}")
# Relative, so the tree can move (DESTDIR, packaging).
file(CREATE_LINK "../${ZENTROVA_BUNDLE_DEST}/Contents/MacOS/${ZENTROVA_EXECUTABLE}" "${_link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_link}")

# Exec takes the program as one word. A path with characters outside the
# plain set is quoted, escaping what the entry format reserves inside quotes,
# and then the backslashes once more for the string value.
set(ZENTROVA_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/bin/${ZENTROVA_EXECUTABLE}")
if(NOT ZENTROVA_DESKTOP_EXEC MATCHES "^[A-Za-z0-9/._+-]+$")
  set(_quoted "")
  string(LENGTH "${ZENTROVA_DESKTOP_EXEC}" _n)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE ${_last})
    string(SUBSTRING "${ZENTROVA_DESKTOP_EXEC}" ${_i} 1 _c)
    if(_c STREQUAL "\\")
      string(APPEND _quoted "\\\\\\\\")
    elseif(_c STREQUAL "\"" OR _c STREQUAL "`" OR _c STREQUAL "$")
      string(APPEND _quoted "\\\\${_c}")
    else()
      string(APPEND _quoted "${_c}")
    endif()
  endforeach()
  set(ZENTROVA_DESKTOP_EXEC "\"${_quoted}\"")
endif()

set(_entry "${_root}/share/applications/${ZENTROVA_IDENTIFIER}.desktop")
message(STATUS "Installing: ${_entry}")
configure_file("${ZENTROVA_DESKTOP_TEMPLATE}" "${_entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_entry}")

# pkexec takes the action whose exec.path is the program it is asked to run:
# the bundle's own executable, in its install mode only.
set(ZENTROVA_POLKIT_EXEC_PATH "${CMAKE_INSTALL_PREFIX}/${ZENTROVA_BUNDLE_DEST}/Contents/MacOS/${ZENTROVA_EXECUTABLE}")
# Escaped for XML text, "&" first.
string(REPLACE "&" "&amp;" ZENTROVA_POLKIT_EXEC_PATH "${ZENTROVA_POLKIT_EXEC_PATH}")
string(REPLACE "<" "&lt;" ZENTROVA_POLKIT_EXEC_PATH "${ZENTROVA_POLKIT_EXEC_PATH}")
string(REPLACE ">" "&gt;" ZENTROVA_POLKIT_EXEC_PATH "${ZENTROVA_POLKIT_EXEC_PATH}")
set(_policy "${_root}/share/polkit-1/actions/${ZENTROVA_IDENTIFIER}.policy")
message(STATUS "Installing: ${_policy}")
configure_file("${ZENTROVA_POLICY_TEMPLATE}" "${_policy}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_policy}")
