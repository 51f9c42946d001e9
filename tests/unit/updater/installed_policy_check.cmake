# Installs the build into a fresh prefix and checks the polkit action that
# lets a system-wide bundle update itself: its prompt, and that it names the
# installed executable in its install mode.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${_rc}")
endif()
set(_policy "${PREFIX}/share/polkit-1/actions/com.zentrova.desktop.policy")
file(READ "${_policy}" _text)
set(_exe "${PREFIX}/lib/zentrova/Zentrova.app/Contents/MacOS/zentrova-desktop")
foreach(_expected IN ITEMS
        "<message>Authentication is required to update Zentrova</message>"
        "<allow_active>auth_admin</allow_active>"
        "<annotate key=\"org.freedesktop.policykit.exec.path\">${_exe}</annotate>"
        "<annotate key=\"org.freedesktop.policykit.exec.argv1\">--install-update</annotate>")
  string(FIND "${_text}" "${_expected}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "${_policy} lacks ${_expected}")
  endif()
endforeach()
if(NOT EXISTS "${_exe}")
  message(FATAL_ERROR "the action names ${_exe}, which was not installed")
endif()
file(REMOVE_RECURSE "${PREFIX}")
