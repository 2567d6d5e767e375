# Shared build rules: warnings, sanitizers, and one helper per kernel folder.

add_compile_options(
  -Wall -Wextra -Wformat=2 -Werror=format -Werror=format-security
  -Wno-unused-parameter)
add_compile_definitions(_FILE_OFFSET_BITS=64 _GNU_SOURCE)

if(YT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()

# ThreadSanitizer reports data races and lock-order inversions (a deadlock
# that can happen, also when it does not). It cannot share a build with
# AddressSanitizer. Run its programs with
# TSAN_OPTIONS="suppressions=<source>/tools/tsan.supp second_deadlock_stack=1".
if(YT_TSAN)
  if(YT_SANITIZE)
    message(FATAL_ERROR "YT_TSAN and YT_SANITIZE cannot be on in one build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# A fuzz build instruments the whole kernel for coverage, not only the fuzz
# entry points, so libFuzzer is guided by what the parsers do.
if(YT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()

# Every kernel library is also linked into this interface target, so fuzz
# targets and programs can take "all of the kernel" in one name.
add_library(yt_kernel INTERFACE)

# yt_library(<name> [DEPS <targets>...] [EXCLUDE <files>...])
#
# Builds the static library yt_<name> from every *.cc of the calling folder
# except *_test.cc, and, when there are tests, the test program <name>_tests
# from the *_test.cc files, registered with CTest test by test.
function(yt_library name)
  cmake_parse_arguments(YL "" "" "DEPS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  foreach(_ex ${YL_EXCLUDE})
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
  endforeach()
  add_library(yt_${name} STATIC ${_srcs} ${YL_EXTRA_SOURCES})
  target_include_directories(yt_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(yt_${name} PUBLIC ${YL_DEPS} Threads::Threads)
  target_link_libraries(yt_kernel INTERFACE yt_${name})
  if(_tests)
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE yt_${name} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "YT_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
