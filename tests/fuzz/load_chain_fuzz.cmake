# The whole load chain: the host, the load chain and the bitmap reader are
# compiled into the target; every shipped import and archive plug-in is built
# with the fuzzer's instrumentation into a folder of its own, from which the
# target loads them as the program does (discovery and its checks included).
set(HUETRIM_CHAIN_PLUGIN_DIR ${CMAKE_CURRENT_BINARY_DIR}/chain_plugins)
set(HUETRIM_CHAIN_MODULE_FLAGS
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)

add_executable(fuzz_load_chain load_chain_fuzz.cpp ${HUETRIM_CODEC_SOURCES}
  ${PROJECT_SOURCE_DIR}/files/plugin_host.cpp
  ${PROJECT_SOURCE_DIR}/files/load_chain.cpp
  ${PROJECT_SOURCE_DIR}/platform/library.cpp
  ${PROJECT_SOURCE_DIR}/platform/plugin_trust.cpp)
target_include_directories(fuzz_load_chain PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_compile_options(fuzz_load_chain PRIVATE ${HUETRIM_FUZZ_FLAGS})
target_link_options(fuzz_load_chain PRIVATE ${HUETRIM_FUZZ_FLAGS})
target_link_libraries(fuzz_load_chain PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(fuzz_load_chain PRIVATE HUETRIM_FUZZ_CHAIN_PLUGINS="${HUETRIM_CHAIN_PLUGIN_DIR}/")
huetrim_warnings(fuzz_load_chain)

# The codec libraries of each plug-in, as found for the single-plug-in
# targets (spi_fuzz.cmake).
set(HUETRIM_CHAIN_png_LIBS PkgConfig::HUETRIM_FUZZ_PNG Threads::Threads)
set(HUETRIM_CHAIN_jpeg_LIBS PkgConfig::HUETRIM_FUZZ_JPEG)
set(HUETRIM_CHAIN_gif_LIBS GIF::GIF)
set(HUETRIM_CHAIN_tiff_LIBS PkgConfig::HUETRIM_FUZZ_TIFF)
set(HUETRIM_CHAIN_webp_LIBS PkgConfig::HUETRIM_FUZZ_WEBP)
set(HUETRIM_CHAIN_bmp_LIBS PkgConfig::HUETRIM_FUZZ_PNG PkgConfig::HUETRIM_FUZZ_JPEG)

function(huetrim_chain_plugin kind sources)
  set(target fuzz_chain_${kind})
  list(TRANSFORM sources PREPEND ${PROJECT_SOURCE_DIR}/)
  add_library(${target} MODULE ${sources})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".spi" OUTPUT_NAME ${kind}
    LIBRARY_OUTPUT_DIRECTORY ${HUETRIM_CHAIN_PLUGIN_DIR}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${HUETRIM_CHAIN_MODULE_FLAGS})
  # The same bounds as the single-plug-in targets.
  target_compile_definitions(${target} PRIVATE
    HUETRIM_SPI_MAX_PIXELS=16777216u HUETRIM_SPI_MAX_MEMBER_BYTES=67108864u)
  target_link_libraries(${target} PRIVATE ${ARGN})
  huetrim_warnings(${target})
  # The host loads nothing that others can write.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND chmod go-w $<TARGET_FILE:${target}> ${HUETRIM_CHAIN_PLUGIN_DIR}
    VERBATIM)
  add_dependencies(fuzz_load_chain ${target})
endfunction()

# Each plug-in from the same sources as the shipped one (its own and any
# extra the plug-ins' list names).
foreach(kind IN LISTS HUETRIM_IMPORT_PLUGINS)
  if(HUETRIM_IMPORT_${kind}_LIBS AND NOT DEFINED HUETRIM_CHAIN_${kind}_LIBS)
    message(FATAL_ERROR "load_chain_fuzz.cmake: set HUETRIM_CHAIN_${kind}_LIBS to the libraries of ${kind}.spi")
  endif()
  set(sources plugins/import/${kind}/${kind}_spi.cpp)
  foreach(extra IN LISTS HUETRIM_IMPORT_${kind}_EXTRA)
    list(APPEND sources plugins/import/${extra})
  endforeach()
  huetrim_chain_plugin(${kind} "${sources}" ${HUETRIM_CHAIN_${kind}_LIBS})
endforeach()
huetrim_chain_plugin(archive plugins/archive/libarchive/archive_spi.cpp PkgConfig::HUETRIM_FUZZ_ARCHIVE)
