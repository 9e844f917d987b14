# kelto_embed_text(<target> <symbol> <file> [REPLACE <from> <to>]...)
# Generates a translation unit that defines `extern const std::string_view <symbol>`
# holding the file's bytes (after the given literal replacements), and adds it to <target>.
# A file that carries a build setting names it as @NAME@, the placeholder syntax of
# every build-time substitution here (configure_file, the config generator).
function(kelto_embed_text target symbol file)
  cmake_parse_arguments(ARG "" "NAMESPACE" "REPLACE" ${ARGN})
  if(NOT ARG_NAMESPACE)
    set(ARG_NAMESPACE kelto)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  # The replacement pairs travel as one -D list; keep its semicolons from
  # splitting the command line.
  string(REPLACE ";" "$<SEMICOLON>" replace_arg "${ARG_REPLACE}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -DNS=${ARG_NAMESPACE} "-DREPLACE=${replace_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${file} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
