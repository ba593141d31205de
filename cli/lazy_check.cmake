# Fails when fakton-cli records one of the libraries it should open on first use as needed: a
# call into it that its list in src/lazy/ does not name yet.
# Run as `cmake -DPROGRAM=… -DREADELF=… -DLIBRARIES=a;b -P lazy_check.cmake`.
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
foreach(soname IN LISTS LIBRARIES)
  string(FIND "${dynamic}" "[${soname}]" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} records ${soname} as needed: add the functions it now calls there "
                        "(nm -D --undefined-only) to cli/src/lazy/${soname}.syms")
  endif()
endforeach()
