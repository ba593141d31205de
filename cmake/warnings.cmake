# Warnings every target of the project compiles with.
function(fakton_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# Test programs: optimised for a short build (they spend their time in the library, which keeps
# its own optimisation). At -Og GCC reports uninitialised use it cannot follow through inlined
# standard headers (std::stop_source); the library, at -O2, keeps that warning.
function(fakton_test_program target)
  fakton_warnings(${target})
  target_compile_options(${target} PRIVATE -Og -Wno-maybe-uninitialized)
  fakton_unshipped(${target})
endfunction()

# Programs that are not shipped (tests, benchmarks, fuzz targets, probes) link with LLD: a test
# program links in a sixth of GNU ld's time, and the two builds link over two hundred of them.
# The shipped programs keep GNU ld, whose default script carries fakton-cli's code order.
find_program(FAKTON_LLD ld.lld)
# In the sanitized build they are linked at a fixed address: there the sanitizers' records of
# every check and global make millions of relocations, which a position-independent program
# applies at each start (half of its start-up, and ctest starts one process a test).
function(fakton_unshipped target)
  get_target_property(kind ${target} TYPE)
  if(FAKTON_LLD AND NOT kind STREQUAL "STATIC_LIBRARY")
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
  if(FAKTON_SANITIZE AND kind STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
endfunction()

# The sanitized build compiles the library, the command line's library and the test support
# eight sources to a batch, as the tests are compiled in every build: a batch parses the shared
# headers and optimises and instruments their inline code once for all eight. The folders whose
# code fakton-cli must leave out of its link are compiled a source at a time even there
# (app_lib/CMakeLists.txt). The main build still compiles each source alone, on its own
# includes, so a source that misses one fails there; within a folder a source's own helpers keep
# names that no other source of the folder uses. In a batch GCC takes the sources after the
# first for headers, and warns of a type there that holds one of the source's unnamed namespace
# (a pimpl's Impl); the main build still warns of a header that does.
function(fakton_sanitized_batches target)
  if(FAKTON_SANITIZE)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
