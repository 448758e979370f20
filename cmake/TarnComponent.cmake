# tarn_warnings(target): our own code builds with warnings as errors.
function(tarn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 at -O3 reports impossible std::string copies (a known false positive).
    target_compile_options(${target} PRIVATE -Wno-restrict)
    if(TARN_SANITIZE)
      # Under AddressSanitizer g++ 12 reports std::function members inside std::regex as maybe
      # uninitialized (a known false positive).
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
      # It also pairs Boost.Asio's coroutine frame allocator (::operator new inside its recycling
      # allocator) with the frame's sized operator delete and calls them mismatched (a false
      # positive: the frame's delete hands the block back to the same allocator).
      target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
      # And it takes the destructor of a std::expected holding a map of strings, bound to a
      # reference, for a delete of a stack object (another false positive of its inliner).
      target_compile_options(${target} PRIVATE -Wno-free-nonheap-object)
    endif()
  endif()
endfunction()

# tarn_component(NAME DEPS <libs...> [TEST_DEPS <libs...>])
# A component is include/ + src/**/*.cpp + tests/**/*.cpp in the calling folder; a component that
# holds several features keeps one folder per feature below src/, include/ and tests/. Sources and
# tests are globbed so that adding a file never means editing a shared list.
function(tarn_component name)
  cmake_parse_arguments(C "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${C_DEPS})
    tarn_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${C_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TARN_LIBRARIES ${name})
  if(TARN_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    list(FILTER tests EXCLUDE REGEX "/tests/data/")
    if(tests)
      add_executable(${name}-tests ${tests})
      target_link_libraries(${name}-tests PRIVATE ${name} ${C_TEST_DEPS} tarn-test-main)
      target_include_directories(${name}-tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
      target_compile_definitions(${name}-tests PRIVATE TARN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      tarn_warnings(${name}-tests)
      gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()
