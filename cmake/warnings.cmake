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
endfunction()
