# Helpers shared by every subsystem.

# Our own code builds without warnings.
function(qvl_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    # GCC 12 reports false -Wrestrict overlaps in inlined std::string code at -O2.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-restrict>)
  # The public headers are for every user; the tree's own headers only for this target
  # (a library that limits them uses qvl_include_only).
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# Limits what a target of the tree may include to the folders named (its own among
# them), so that a wrong include fails the build. The folders are seen through a view
# of links in the build tree.
function(qvl_include_only target)
  set(view ${CMAKE_BINARY_DIR}/include-views/${target})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(folder ${ARGN})
    get_filename_component(parent ${view}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${view}/${folder} SYMBOLIC)
  endforeach()
  set_property(TARGET ${target} PROPERTY INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/include ${view})
endfunction()

# A shared library that exports only the names marked QVL_EXPORT, and a test that
# compares its exported symbols with the list kept in the tree (one name a line).
function(qvl_shared_library target symbols_file)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  qvl_target(${target})
  # A version script made from the list keeps every other symbol (template
  # instantiations included) local.
  # A change of the list configures again, so the script follows it.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${symbols_file})
  file(STRINGS ${symbols_file} names REGEX "^[A-Za-z_]")
  list(JOIN names ";\n    " body)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(WRITE ${script} "{\n  global:\n    ${body};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE LINKER:--version-script=${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  if(QVL_TESTS)
    add_test(NAME ${target}.exports
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-exports $<TARGET_FILE:${target}> ${symbols_file})
  endif()
endfunction()

# A GoogleTest binary registered with ctest.
function(qvl_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  qvl_target(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QVL_BUILD_DIR=${CMAKE_BINARY_DIR};QVL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# A fuzz target: LLVMFuzzerTestOneInput in SOURCE. With QVL_FUZZ (clang) it links
# libFuzzer; otherwise a small driver replays every file of CORPUS, and ctest runs it.
function(qvl_fuzz_target target)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  qvl_target(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  if(QVL_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  endif()
  if(QVL_TESTS AND NOT QVL_FUZZ)
    add_test(NAME ${target}.replay COMMAND ${target} ${ARG_CORPUS})
  endif()
endfunction()
