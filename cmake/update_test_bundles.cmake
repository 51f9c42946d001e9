# Two builds of the bundle made as a release is made, with their own build
# settings (project version, the fixture as the update endpoint, a key pair
# made here and never committed) and nothing else: the installed 0.1.11 and
# the 0.1.12 that the fixture offers, packaged and signed by the test. The
# end-to-end update suites run them, and the install-mode tests run the
# installed one as a program whose built-in key they hold.
find_program(ZENTROVA_MINISIGN minisign REQUIRED)
set(ZENTROVA_UPDATE_TEST_DIR ${CMAKE_BINARY_DIR}/e2e-updates)
if(NOT EXISTS ${ZENTROVA_UPDATE_TEST_DIR}/keys/release.key)
  file(MAKE_DIRECTORY ${ZENTROVA_UPDATE_TEST_DIR}/keys)
  execute_process(COMMAND ${ZENTROVA_MINISIGN} -G -W -f -p ${ZENTROVA_UPDATE_TEST_DIR}/keys/release.pub
                          -s ${ZENTROVA_UPDATE_TEST_DIR}/keys/release.key
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND base64 -w0 ${ZENTROVA_UPDATE_TEST_DIR}/keys/release.pub
                OUTPUT_VARIABLE _update_test_pubkey OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

function(zentrova_update_test_bundle name version)
  set(dir ${ZENTROVA_UPDATE_TEST_DIR}/${name})
  set(ZENTROVA_SERVICE_ORIGIN "http://localhost:4310")
  set(ZENTROVA_UPDATE_PUBKEY "${_update_test_pubkey}")
  set(PROJECT_VERSION ${version})
  configure_file(${PROJECT_SOURCE_DIR}/src/context/build_settings.hpp.in ${dir}/generated/context/build_settings.hpp @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/Info.plist.in ${dir}/Zentrova.app/Contents/Info.plist @ONLY)
  # Its own build of the context takes the place of the product's at link
  # time; everything else is the product's own objects.
  add_executable(zentrova_update_test_${name} ${PROJECT_SOURCE_DIR}/src/main.cpp
                 ${PROJECT_SOURCE_DIR}/src/context/app_context.cpp)
  target_include_directories(zentrova_update_test_${name} BEFORE PRIVATE ${dir}/generated)
  target_link_libraries(zentrova_update_test_${name} PRIVATE zentrova_shell zentrova_platform_gtk)
  set_target_properties(zentrova_update_test_${name} PROPERTIES
    OUTPUT_NAME ${ZENTROVA_EXECUTABLE}
    RUNTIME_OUTPUT_DIRECTORY ${dir}/Zentrova.app/Contents/MacOS)
  add_custom_command(TARGET zentrova_update_test_${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/icons ${dir}/Zentrova.app/Contents/Resources
    VERBATIM)
endfunction()
set(ZENTROVA_UPDATE_INSTALLED_VERSION 0.1.11)
zentrova_update_test_bundle(installed ${ZENTROVA_UPDATE_INSTALLED_VERSION})
zentrova_update_test_bundle(offered 0.1.12)
