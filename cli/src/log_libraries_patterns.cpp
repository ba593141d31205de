// spdlog's pattern formatter for fakton-cli (see log_libraries.cpp), in a source of its own: it
// is the largest of the library's compiled parts.

#include <spdlog/pattern_formatter-inl.h>
