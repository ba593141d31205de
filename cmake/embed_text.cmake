# Writes a C++ source whose function SYMBOL returns the bytes of INPUT exactly.
# Run as `cmake -DINPUT=… -DOUTPUT=… -DSYMBOL=ns::name -P embed_text.cmake`.
file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "::[^:]+$" "" ns "${SYMBOL}")
string(REGEX REPLACE "^.*::" "" fn "${SYMBOL}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace ${ns} {\nnamespace {\nconstexpr unsigned char kBytes[] = {${bytes}};\n}\nstd::string_view ${fn}() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes}; }\n}\n")
