# Writes the member definitions of one device-text registry.
# Run as: cmake -DCLASS=<class> -DMANIFEST=<file> -DOUTPUT=<file.cpp> -P EmbedKernelsScript.cmake
# The manifest holds alternating lines: member name, path of its .cl file.
# Each text is written as an array of its bytes and the member is built from
# the array and its length, so every byte (line endings, backslashes, quotes,
# non-ASCII) reaches the string unchanged.

file(STRINGS ${MANIFEST} lines)
set(content "// Generated from the device texts at build time; do not edit.\n#include \"${CLASS}.h\"\n\n")
string(APPEND content "namespace {\n\n")
set(definitions "")
list(LENGTH lines count)
set(i 0)
while(i LESS count)
  list(GET lines ${i} name)
  math(EXPR j "${i} + 1")
  list(GET lines ${j} path)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexLength)
  if(hexLength EQUAL 0)
    string(APPEND definitions "const std::string RaduVO::${CLASS}::${name};\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(REGEX REPLACE "(('[^']*',){16})" "\\1\n    " bytes "${bytes}")
    string(APPEND content "// ${name}.cl\nconst char text_${name}[] = {\n    ${bytes}\n};\n\n")
    string(APPEND definitions "const std::string RaduVO::${CLASS}::${name}(text_${name}, sizeof(text_${name}));\n")
  endif()
  math(EXPR i "${i} + 2")
endwhile()
string(APPEND content "} // namespace\n\n${definitions}")
file(WRITE ${OUTPUT}.tmp "${content}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
