# Fails when a translation is not complete: brings a copy of the .ts up to
# date with the sources' texts, as update_translations would, and lists every
# entry of the copy that has no finished translation, so a text added to the
# sources without a translation fails too.
#   cmake -DTS=… -DLUPDATE=… -DSOURCE_DIR=… -DFOLDERS=app;ops;… -DWORK=… -P check_translations.cmake
get_filename_component(name "${TS}" NAME)
set(copy "${WORK}/${name}")
file(MAKE_DIRECTORY "${WORK}")
file(COPY_FILE "${TS}" "${copy}")
string(REGEX MATCH "huetrim_([A-Za-z_]+)\\.ts$" ignored "${name}")
set(language "${CMAKE_MATCH_1}")
execute_process(
  COMMAND "${LUPDATE}" -silent -I "${SOURCE_DIR}" -locations none -source-language ja -target-language ${language}
          ${FOLDERS} -ts "${copy}"
  WORKING_DIRECTORY "${SOURCE_DIR}"
  RESULT_VARIABLE status
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lupdate failed: ${errors}")
endif()
file(READ "${copy}" ts)
string(REGEX MATCHALL "<source>[^<]*(<byte value=\"[^\"]*\"/>[^<]*)*</source>[ \t\r\n]*<translation type=\"unfinished\""
       unfinished "${ts}")
list(LENGTH unfinished count)
if(count GREATER 0)
  set(list "")
  foreach(entry IN LISTS unfinished)
    string(REGEX REPLACE "^<source>(.*)</source>.*$" "\\1" source "${entry}")
    string(APPEND list "\n  ${source}")
  endforeach()
  message(FATAL_ERROR "${name}: ${count} text(s) without a finished translation (run the update_translations target "
                      "and translate them):${list}")
endif()
string(REGEX MATCHALL "<message" messages "${ts}")
list(LENGTH messages total)
message(STATUS "${name}: all ${total} texts translated")
