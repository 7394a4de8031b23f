# Shared settings for the project's own targets.

# Our warning set, on our code only (not on the libraries we build against).
# They stop the build only with HUETRIM_WERROR, which the test script and CI
# switch on; a user's build with another compiler version never stops on one.
function(huetrim_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<BOOL:${HUETRIM_WERROR}>:-Werror>
    -Wall -Wextra -Wpedantic
    -Wshadow -Wcast-align -Wunused -Wimplicit-fallthrough -Wformat=2
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>)
endfunction()

# A Qt-free library of our own code: the include root is the source tree, so
# headers are named by folder ("image/dib.h").
function(huetrim_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
  huetrim_warnings(${target})
endfunction()

# A GoogleTest or Qt Test executable registered with CTest. Qt Test suites run
# on the offscreen platform.
function(huetrim_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    HUETRIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HUETRIM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  huetrim_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

function(huetrim_qtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} Qt6::Test)
  target_compile_definitions(${target} PRIVATE
    HUETRIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HUETRIM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  huetrim_warnings(${target})
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# A plug-in: a shared library with the given suffix, put where the program
# looks for its plug-ins.
function(huetrim_plugin target suffix)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "${suffix}"
    LIBRARY_OUTPUT_DIRECTORY ${HUETRIM_PLUGIN_OUTPUT_DIRECTORY}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS})
  huetrim_warnings(${target})
  # The C++ runtime linked in and kept private (the plug-in interfaces are
  # C): huetrim-cli links it in too, so a run that loads the plug-ins then
  # does not load and relocate libstdc++ and libgcc_s for them.
  if(NOT HUETRIM_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--exclude-libs,ALL)
  endif()
  # The program loads no plug-in that others can write, whatever the umask
  # of the build: neither the file nor its folder may be group- or
  # world-writable.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND chmod go-w $<TARGET_FILE:${target}> $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
