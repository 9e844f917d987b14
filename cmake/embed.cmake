# kelto_embed_text(<target> <symbol> <file> [REPLACE <from> <to>]... [INSERT <placeholder> <file>]...)
# Generates a translation unit that defines `extern const std::string_view <symbol>`
# holding the file's bytes (after the given literal replacements), and adds it to <target>.
# A file that carries a build setting names it as @NAME@, the placeholder syntax of
# every build-time substitution here (configure_file, the config generator).
# INSERT puts the whole text of another file in place of a placeholder: one
# source for text that several embedded files must share.
function(kelto_embed_text target symbol file)
  cmake_parse_arguments(ARG "" "NAMESPACE" "REPLACE;INSERT" ${ARGN})
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE kelto)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  set(inserted)
  list(LENGTH ARG_INSERT ninsert)
  if(ninsert GREATER 0)
    math(EXPR last "${ninsert} - 1")
    foreach(i RANGE 1 ${last} 2)
      list(GET ARG_INSERT ${i} part)
      list(APPEND inserted ${part})
    endforeach()
  endif()
  # The replacement pairs travel as one -D list; keep its semicolons from
  # splitting the command line.
  string(REPLACE ";" "$<SEMICOLON>" replace_arg "${ARG_REPLACE}")
  string(REPLACE ";" "$<SEMICOLON>" insert_arg "${ARG_INSERT}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -DNS=${ARG_NAMESPACE} "-DREPLACE=${replace_arg}" "-DINSERT=${insert_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${file} ${inserted} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${file} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
