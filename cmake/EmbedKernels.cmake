# Build-time embedding of device source texts into registry classes.
#
# varn_embed_kernels(TARGET <target> CLASS <class> OUTPUT_DIR <dir> DIRS <dir>...)
#
# Every <name>.cl in the DIRS becomes a static member
#     static const std::string <class>::<name>;
# holding the file's bytes unchanged. When a name exists in several DIRS the
# first directory listed wins, so a registry can take the shared texts of a
# second directory for the names it has no file of its own for.
#
# Generated into OUTPUT_DIR:
#   <class>.h        the class declaration (written at configure time, only
#                    when the list of names changed)
#   <class>.cpp      the member definitions (a custom command; regenerated
#                    whenever one of the .cl files changes)
#   <class>Files.h   the macro <CLASS>_ENTRIES(X), X(member, "file") for every
#                    member, for tests that compare a text with its file
# The .cpp is added to TARGET and OUTPUT_DIR to its public include path.

set(VARN_EMBED_KERNELS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedKernelsScript.cmake)

function(varn_embed_kernels)
  cmake_parse_arguments(ARG "" "TARGET;CLASS;OUTPUT_DIR" "DIRS" ${ARGN})
  set(names)
  set(files)
  foreach(dir ${ARG_DIRS})
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cl)
    foreach(source ${sources})
      get_filename_component(name ${source} NAME_WE)
      if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        message(FATAL_ERROR "Device text ${source}: '${name}' is not a valid member name")
      endif()
      if(NOT name IN_LIST names)
        list(APPEND names ${name})
        list(APPEND files ${source})
      endif()
    endforeach()
  endforeach()

  # Members in name order, so the generated files do not depend on the glob order.
  set(sorted ${names})
  list(SORT sorted)
  set(manifest "")
  set(members "")
  set(entries "")
  set(sortedFiles)
  foreach(name ${sorted})
    list(FIND names ${name} index)
    list(GET files ${index} source)
    list(APPEND sortedFiles ${source})
    string(APPEND manifest "${name}\n${source}\n")
    string(APPEND members "    static const std::string ${name};\n")
    string(APPEND entries " \\\n    X(${name}, \"${source}\")")
  endforeach()

  string(TOUPPER ${ARG_CLASS} upper)
  set(header "${ARG_OUTPUT_DIR}/${ARG_CLASS}.h")
  set(filesHeader "${ARG_OUTPUT_DIR}/${ARG_CLASS}Files.h")
  set(source "${ARG_OUTPUT_DIR}/${ARG_CLASS}.cpp")
  set(manifestFile "${ARG_OUTPUT_DIR}/${ARG_CLASS}.manifest")

  file(CONFIGURE OUTPUT ${header} @ONLY CONTENT
"// Generated from the device texts at build time; do not edit.
#ifndef RADUVO_@upper@_H_
#define RADUVO_@upper@_H_

#include <string>

namespace RaduVO {

/**
 * Named OpenCL C source texts, compiled at run time. Each member holds the
 * bytes of the .cl file of the same name unchanged.
 */
class __attribute__((visibility(\"default\"))) @ARG_CLASS@ {
public:
@members@};

} // namespace RaduVO

#endif
")
  file(CONFIGURE OUTPUT ${filesHeader} @ONLY CONTENT
"// Generated; do not edit. X(member, file) for every member of @ARG_CLASS@.
#ifndef RADUVO_@upper@_FILES_H_
#define RADUVO_@upper@_FILES_H_
#define @upper@_ENTRIES(X)@entries@
#endif
")
  file(CONFIGURE OUTPUT ${manifestFile} @ONLY CONTENT "@manifest@")

  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DCLASS=${ARG_CLASS} -DMANIFEST=${manifestFile} -DOUTPUT=${source}
            -P ${VARN_EMBED_KERNELS_SCRIPT}
    DEPENDS ${sortedFiles} ${manifestFile} ${VARN_EMBED_KERNELS_SCRIPT}
    COMMENT "Embedding the device texts of ${ARG_CLASS}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${source} ${header})
  target_include_directories(${ARG_TARGET} PUBLIC ${ARG_OUTPUT_DIR})
endfunction()
