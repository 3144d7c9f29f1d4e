# Writes the bytes of INPUT into OUTPUT as a C++ header holding one string view, NAME, in
# namespace NAMESPACE, so that a page is built into the program exactly as it stands.
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<name> -DNAMESPACE=<ns> -P embed_page.cmake

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# 16 bytes to a line.
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(STRIP "${bytes}" bytes)
string(REPLACE "\n" "\n    " bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${source} at build time; edit the page, not this file.
#pragma once

#include <string_view>

namespace ${NAMESPACE} {

inline constexpr char ${NAME}Bytes[${size}] = {
    ${bytes}
};
inline constexpr std::string_view ${NAME}(${NAME}Bytes, ${size});

} // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
