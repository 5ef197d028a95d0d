# Helpers every test binary may include (quilvo_test/wait.hpp).
if(NOT TARGET quilvo_test_support)
  add_library(quilvo_test_support INTERFACE)
  target_include_directories(quilvo_test_support INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../testing)
endif()

# quilvo_test_dirs(<prefix> <tests-folder> LIBS <libs...>)
# Every sub-folder of <tests-folder> becomes one GoogleTest binary
# <prefix>_<folder>_tests, labelled with the folder's name (and with the part
# before its first "_"), so a component's tests are added by dropping files
# into its folder.
function(quilvo_test_dirs prefix dir)
  cmake_parse_arguments(Q "" "" "LIBS" ${ARGN})
  if(NOT QUILVO_BUILD_TESTS OR NOT IS_DIRECTORY ${dir})
    return()
  endif()
  file(GLOB subdirs LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  foreach(sub IN LISTS subdirs)
    if(NOT IS_DIRECTORY ${dir}/${sub} OR sub STREQUAL "data")
      continue()
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/${sub}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    set(target ${prefix}_${sub}_tests)
    add_executable(${target} ${srcs})
    target_link_libraries(${target} PRIVATE ${Q_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                          quilvo_test_support quilvo_warnings)
    target_compile_definitions(${target} PRIVATE QUILVO_TEST_DATA="${dir}/data")
    # The code under test keeps the build's optimisation; the tests' own code
    # compiles in less than half the time without it, and runs fast enough.
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O0>)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    # "engine_apps" is labelled both "engine_apps" and "engine".
    set(labels ${sub})
    string(REGEX MATCH "^[^_]+" family ${sub})
    if(NOT family STREQUAL sub)
      list(APPEND labels ${family})
    endif()
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 600)
  endforeach()
endfunction()
