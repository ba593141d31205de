# Writes fakton-cli's linker script: the linker's own default script (DEFAULT, as the linker
# printed it for this program's options) with the functions of fakton-cli.order (one a line,
# written by scripts/cli-code-order) laid out first in .text, in that order. One .text keeps the
# tools that read only that section (valgrind) naming every function. A name that no object
# defines any more matches nothing, so a stale list still links; a default script without the
# expected .text statement is used as it is.
# Run as `cmake -DLIST=fakton-cli.order -DDEFAULT=default.ld -DOUTPUT=out.ld -P code_order.cmake`.
file(STRINGS ${LIST} names REGEX "^[A-Za-z0-9_.$]+$")
set(ordered "    /* The functions of ${LIST}. */\n")
foreach(name IN LISTS names)
  # GCC puts main and the static initialisers under .text.startup.
  if(name STREQUAL "main" OR name MATCHES "^(_GLOBAL__sub_I_|_Z41__static_initialization_and_destruction_0)")
    string(APPEND ordered "    *(.text.startup.${name})\n")
  else()
    string(APPEND ordered "    *(.text.${name})\n")
  endif()
endforeach()
file(READ ${DEFAULT} script)
string(REGEX MATCH "\n  \\.text[ ]+:[ ]*\n  {\n" head "${script}")
if(head)
  string(REPLACE "${head}" "${head}${ordered}" script "${script}")
else()
  message(WARNING "code_order.cmake: no .text statement in ${DEFAULT}; fakton-cli links in the default order")
endif()
file(WRITE ${OUTPUT} "${script}")
