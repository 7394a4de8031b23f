# One libFuzzer target per import and archive plug-in: the plug-in's source
# is compiled into the target with the fuzzer's instrumentation.
pkg_check_modules(HUETRIM_FUZZ_PNG REQUIRED IMPORTED_TARGET libpng libisal)
find_package(Threads REQUIRED)
pkg_check_modules(HUETRIM_FUZZ_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(HUETRIM_FUZZ_TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(HUETRIM_FUZZ_WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(HUETRIM_FUZZ_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(GIF REQUIRED)

function(huetrim_spi_fuzzer kind source)
  set(target fuzz_spi_${kind})
  add_executable(${target} spi_fuzz.cpp ${PROJECT_SOURCE_DIR}/${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${target} PRIVATE ${HUETRIM_FUZZ_FLAGS})
  target_link_options(${target} PRIVATE ${HUETRIM_FUZZ_FLAGS})
  target_link_libraries(${target} PRIVATE ${ARGN})
  # Pictures up to 16 M pixels: large enough for every decoding path, small
  # enough that a picture we accept stays inside the fuzzer's memory limit.
  target_compile_definitions(${target} PRIVATE HUETRIM_SPI_MAX_PIXELS=16777216u)
  huetrim_warnings(${target})
endfunction()

huetrim_spi_fuzzer(png plugins/import/png/png_spi.cpp PkgConfig::HUETRIM_FUZZ_PNG Threads::Threads)
target_sources(fuzz_spi_png PRIVATE ${PROJECT_SOURCE_DIR}/plugins/import/png/png_fast.cpp)
huetrim_spi_fuzzer(jpeg plugins/import/jpeg/jpeg_spi.cpp PkgConfig::HUETRIM_FUZZ_JPEG)
huetrim_spi_fuzzer(gif plugins/import/gif/gif_spi.cpp GIF::GIF)
huetrim_spi_fuzzer(tiff plugins/import/tiff/tiff_spi.cpp PkgConfig::HUETRIM_FUZZ_TIFF)
huetrim_spi_fuzzer(webp plugins/import/webp/webp_spi.cpp PkgConfig::HUETRIM_FUZZ_WEBP)
huetrim_spi_fuzzer(bmp plugins/import/bmp/bmp_spi.cpp PkgConfig::HUETRIM_FUZZ_PNG PkgConfig::HUETRIM_FUZZ_JPEG)
huetrim_spi_fuzzer(archive plugins/archive/libarchive/archive_spi.cpp PkgConfig::HUETRIM_FUZZ_ARCHIVE)
target_compile_definitions(fuzz_spi_archive PRIVATE HUETRIM_FUZZ_ARCHIVE HUETRIM_SPI_MAX_MEMBER_BYTES=67108864u)
