# One library target per top folder. Sources are every .cpp below the folder except those in a
# tests/ folder; unit tests are every .cpp in tests/ folders, built into one gtest program.

function(tarnhollow_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(result)
  foreach(f ${all})
    file(RELATIVE_PATH rel ${dir} ${f})
    if(NOT rel MATCHES "(^|/)tests/" AND NOT rel MATCHES "(^|/)main\\.cpp$")
      list(APPEND result ${f})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# tarnhollow_library(NAME [STATIC|SHARED] DEPS ...)
function(tarnhollow_library name)
  cmake_parse_arguments(A "SHARED" "" "DEPS" ${ARGN})
  tarnhollow_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_SHARED)
    add_library(${name} SHARED ${srcs})
  else()
    add_library(${name} STATIC ${srcs})
  endif()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# tarnhollow_tests(NAME DEPS ... [PEER regex...] [ACCEPTANCE regex...]): builds NAME_tests from
# tests/*.cpp and registers its cases. Each case gets one ctest label, so a developer can run a
# group (`ctest -L unit`): `acceptance` for names matching an ACCEPTANCE pattern (the built
# programs driven as a user does), `peer` for names matching a PEER pattern (cases that talk to
# a test peer, the keyring or a display), `unit` for the rest. Patterns match "Suite.Case".
function(tarnhollow_tests name)
  if(NOT TARNHOLLOW_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS;PEER;ACCEPTANCE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name}_tests PRIVATE
    TARNHOLLOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TARNHOLLOW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  tarnhollow_test_labels(${name}_tests PEER ${A_PEER} ACCEPTANCE ${A_ACCEPTANCE})
endfunction()

# tarnhollow_test_labels(TARGET [PEER regex...] [ACCEPTANCE regex...]): gives every case that
# gtest_discover_tests found in TARGET one ctest label, by the rules of tarnhollow_tests.
function(tarnhollow_test_labels target)
  cmake_parse_arguments(A "" "" "PEER;ACCEPTANCE" ${ARGN})
  # The discovered names exist only when ctest reads its files, so the labels are set by a
  # script that ctest includes after the discovery script (it sees ${target}_TESTS).
  # Labels given twice add up, so each case gets exactly one here.
  string(JOIN "|" peer ${A_PEER})
  string(JOIN "|" acceptance ${A_ACCEPTANCE})
  if(NOT peer)
    set(peer "^$")
  endif()
  if(NOT acceptance)
    set(acceptance "^$")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${script}"
       "foreach(t IN LISTS ${target}_TESTS)\n"
       "  if(t MATCHES [==[${acceptance}]==])\n"
       "    set(label acceptance)\n"
       "  elseif(t MATCHES [==[${peer}]==])\n"
       "    set(label peer)\n"
       "  else()\n"
       "    set(label unit)\n"
       "  endif()\n"
       "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \${label})\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
