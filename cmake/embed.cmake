# embed_texts(OUT_CPP OUT_HPP NAMESPACE FILES...): each file becomes a
# `std::string_view` named after its file name ("supervisor.py" -> supervisor_py).
function(embed_texts out_cpp out_hpp ns)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -DOUT_CPP=${out_cpp} -DOUT_HPP=${out_hpp} -DNS=${ns}
            "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_run.cmake
    VERBATIM
    COMMENT "Embedding ${ns} texts")
endfunction()
