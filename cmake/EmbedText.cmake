# Run as a script (cmake -P): writes a C++ source that holds a text file's bytes, so that a file kept in its own
# language (a script, a style sheet) is compiled into the program unchanged.
#   -DINPUT=<file>  -DOUTPUT=<file.cpp>  -DNAMESPACE=<C++ namespace>  -DNAME=<identifier of a std::string_view>
foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedText.cmake needs -D${var}=…")
  endif()
endforeach()
file(READ "${INPUT}" hex HEX)
# Every byte as a hexadecimal escape in a string literal, sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
string(REPEAT "\\\\x.." 16 line)
string(REGEX REPLACE "(${line})" "\\1\"\n    \"" bytes "${bytes}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}" "// Made by the build from ${input_name} (cmake/EmbedText.cmake).
#include <string_view>

namespace ${NAMESPACE} {

namespace {
constexpr char kText[] =
    \"${bytes}\";
}  // namespace

extern const std::string_view ${NAME};
const std::string_view ${NAME}(kText, sizeof kText - 1);

}  // namespace ${NAMESPACE}
")
