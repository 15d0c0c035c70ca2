# korvane.mex: a shared object the host loads. The mx/mex functions are left
# undefined and resolved from the host process at load time, so no host
# library is linked.
find_program(MKOCTFILE mkoctfile REQUIRED)
execute_process(COMMAND ${MKOCTFILE} -p INCFLAGS OUTPUT_VARIABLE OCTAVE_INCFLAGS
                OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(OCTAVE_INCFLAGS UNIX_COMMAND "${OCTAVE_INCFLAGS}")
set(OCTAVE_INCLUDE_DIRS "")
foreach(flag ${OCTAVE_INCFLAGS})
  if(flag MATCHES "^-I(.*)")
    list(APPEND OCTAVE_INCLUDE_DIRS "${CMAKE_MATCH_1}")
  endif()
endforeach()

file(GLOB KORVANE_GATEWAY_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/gateway/*.cpp")
list(FILTER KORVANE_GATEWAY_SOURCES EXCLUDE REGEX "korvane_(read|write)\\.cpp$")
add_library(korvane_mex MODULE ${KORVANE_GATEWAY_SOURCES})
target_include_directories(korvane_mex PRIVATE ${OCTAVE_INCLUDE_DIRS})
target_compile_definitions(korvane_mex PRIVATE MEX_DEBUG=0)
# The whole programming interface of the module (orientation, resampling,
# sliding window, weights, NIfTI I/O) is exported, not only what the entry
# point happens to call.
target_link_libraries(korvane_mex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,korv_core>")
set_target_properties(korvane_mex PROPERTIES
  OUTPUT_NAME korvane PREFIX "" SUFFIX ".mex"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/octave")
# The help text Octave shows for `help korvane` sits beside the module.
add_custom_command(TARGET korvane_mex POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          "${CMAKE_SOURCE_DIR}/gateway/korvane.m" "${CMAKE_BINARY_DIR}/octave/korvane.m")

# korvane_read.mex and korvane_write.mex: the NIfTI reader and writers of the
# same core as host functions, one module each (a module answers to its file
# name), with their help texts beside them.
foreach(fn korvane_read korvane_write)
  add_library(${fn}_mex MODULE "${CMAKE_SOURCE_DIR}/gateway/${fn}.cpp")
  target_include_directories(${fn}_mex PRIVATE ${OCTAVE_INCLUDE_DIRS})
  target_compile_definitions(${fn}_mex PRIVATE MEX_DEBUG=0)
  target_link_libraries(${fn}_mex PRIVATE korv_core)
  set_target_properties(${fn}_mex PROPERTIES
    OUTPUT_NAME ${fn} PREFIX "" SUFFIX ".mex"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/octave")
  add_custom_command(TARGET ${fn}_mex POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            "${CMAKE_SOURCE_DIR}/gateway/${fn}.m" "${CMAKE_BINARY_DIR}/octave/${fn}.m")
  # The host tests load all three modules.
  add_dependencies(korvane_mex ${fn}_mex)
endforeach()
