# A unit-test binary is one CTest entry that runs all its cases in one
# process: starting a process per case cost far more than the cases
# themselves. GoogleTest still names every failing case in the output, and
# `<binary> --gtest_filter=...` runs a single one.
function(zentrova_add_unit_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;TIMEOUT" "")
  if(NOT arg_NAME)
    set(arg_NAME ${target})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 600)
  endif()
  add_test(NAME ${arg_NAME} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${arg_NAME} PROPERTIES LABELS unit TIMEOUT ${arg_TIMEOUT})
endfunction()
