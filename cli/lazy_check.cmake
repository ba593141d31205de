# Fails when fakton-cli records one of the libraries it should open on first use as needed: a
# call into it that its list in src/lazy/ does not name yet; or one of the libraries built into
# it (BUILT_IN: spdlog, fmt, libstdc++).
# Run as `cmake -DPROGRAM=… -DREADELF=… -DLIBRARIES=a;b -DBUILT_IN=c;d -P lazy_check.cmake`.
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
foreach(soname IN LISTS LIBRARIES)
  string(FIND "${dynamic}" "[${soname}]" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} records ${soname} as needed: add the functions it now calls there "
                        "(nm -D --undefined-only) to cli/src/lazy/${soname}.syms")
  endif()
endforeach()
foreach(soname IN LISTS BUILT_IN)
  string(FIND "${dynamic}" "[${soname}]" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} records ${soname} as needed: a part of spdlog or fmt that "
                        "cli/src/log_libraries*.cpp do not build yet (nm -D --undefined-only), or a new "
                        "shared library in C++ that the program should open on first use")
  endif()
endforeach()
