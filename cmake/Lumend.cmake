# Helpers that keep each package's CMakeLists.txt to a few lines.

# lumend_package(<name> SOURCES a.cpp ... [DEPS target ...])
# Makes the library target lumend_<name>.
function(lumend_package name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(lumend_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(lumend_${name} PUBLIC ${ARG_DEPS})
endfunction()

# lumend_test(<name> SOURCES a_test.cpp ... [DEPS target ...] [LABELS l ...])
# Makes the GoogleTest binary <name> and registers each of its tests with ctest.
function(lumend_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}")
endfunction()
