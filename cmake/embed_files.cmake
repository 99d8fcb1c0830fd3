# Run as a script by kivo_embed_files (cmake/kivo.cmake) at build time:
#   cmake -DOUT=<source> -DNAMESPACE=<ns> -DFILES=<file|file...> -P embed_files.cmake
# Writes a C++ source that defines, for each file, a function
# `std::string_view <ns>::<id>() noexcept` giving the file's bytes, where <id>
# is the file name with every character other than a letter or digit turned
# into '_' (skeleton_a.json gives skeleton_a_json).
set(body "// Generated from the embedded files by cmake/embed_files.cmake; do not edit.\n")
string(APPEND body "#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "|" ";" FILES "${FILES}")
foreach(file ${FILES})
  get_filename_component(name ${file} NAME)
  string(MAKE_C_IDENTIFIER ${name} id)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "\nnamespace {\nconstexpr char k_${id}_bytes[] = {\n    ${bytes}'\\0'};\n}  // namespace\n")
  string(APPEND body "std::string_view ${id}() noexcept { return {k_${id}_bytes, ${size}}; }\n")
endforeach()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT} "${body}")
