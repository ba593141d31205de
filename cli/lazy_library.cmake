# Writes the x86-64 entry points through which fakton-cli calls a shared library that it opens
# on first use (see src/lazy/lazy_library.cpp). Each listed function gets a hidden definition
# in the program that jumps through a slot; the slot starts at a stub that asks
# fakton_lazy_resolve for the library's own address, stores it and goes on there. The calls
# keep their arguments and return as they were: the stub saves and restores every argument
# register and leaves no frame of its own behind.
# Run as `cmake -DSONAME=… -DSYMBOLS=list.syms -DOUTPUT=out.S -P lazy_library.cmake`.
file(STRINGS ${SYMBOLS} names REGEX "^[A-Za-z_]")
list(LENGTH names count)
set(text "// Generated from ${SYMBOLS}; do not edit.\n")
string(APPEND text "\t.text\n")
set(index 0)
foreach(name IN LISTS names)
  string(APPEND text "\t.globl ${name}\n\t.hidden ${name}\n\t.type ${name}, @function\n\t.p2align 4\n${name}:\n"
                     "\tjmp *.Lslot${index}(%rip)\n.Lstub${index}:\n\tpushq $${index}\n\tjmp .Lresolve\n"
                     "\t.size ${name}, .-${name}\n")
  math(EXPR index "${index} + 1")
endforeach()
# On entry: the function's index on the stack above the caller's return address.
string(APPEND text "\t.p2align 4\n.Lresolve:\n"
                   "\tpushq %rbp\n\tmovq %rsp, %rbp\n\tsubq $192, %rsp\n\tandq $-16, %rsp\n"
                   "\tmovq %rdi, 0(%rsp)\n\tmovq %rsi, 8(%rsp)\n\tmovq %rdx, 16(%rsp)\n\tmovq %rcx, 24(%rsp)\n"
                   "\tmovq %r8, 32(%rsp)\n\tmovq %r9, 40(%rsp)\n\tmovq %rax, 48(%rsp)\n")
foreach(x RANGE 7)
  math(EXPR offset "64 + 16 * ${x}")
  string(APPEND text "\tmovups %xmm${x}, ${offset}(%rsp)\n")
endforeach()
string(APPEND text "\tleaq .Llibrary(%rip), %rdi\n\tmovq 8(%rbp), %rsi\n\tcall fakton_lazy_resolve\n\tmovq %rax, %r11\n")
foreach(x RANGE 7)
  math(EXPR offset "64 + 16 * ${x}")
  string(APPEND text "\tmovups ${offset}(%rsp), %xmm${x}\n")
endforeach()
string(APPEND text "\tmovq 0(%rsp), %rdi\n\tmovq 8(%rsp), %rsi\n\tmovq 16(%rsp), %rdx\n\tmovq 24(%rsp), %rcx\n"
                   "\tmovq 32(%rsp), %r8\n\tmovq 40(%rsp), %r9\n\tmovq 48(%rsp), %rax\n"
                   "\tmovq %rbp, %rsp\n\tpopq %rbp\n\taddq $8, %rsp\n\tjmp *%r11\n")
# The slots, written once each by the resolver.
string(APPEND text "\t.data\n\t.p2align 3\n.Lslots:\n")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(APPEND text ".Lslot${index}:\n\t.quad .Lstub${index}\n")
endforeach()
string(APPEND text "\t.section .data.rel.ro,\"aw\"\n\t.p2align 3\n.Lnames:\n")
foreach(index RANGE ${last})
  string(APPEND text "\t.quad .Lname${index}\n")
endforeach()
# What the resolver reads: the soname, the count, the names, the slots and a place for the handle.
string(APPEND text "\t.data\n\t.p2align 3\n.Llibrary:\n\t.quad .Lsoname\n\t.quad ${count}\n\t.quad .Lnames\n"
                   "\t.quad .Lslots\n\t.quad 0\n")
string(APPEND text "\t.section .rodata.str1.1,\"aMS\",@progbits,1\n.Lsoname:\n\t.asciz \"${SONAME}\"\n")
set(index 0)
foreach(name IN LISTS names)
  string(APPEND text ".Lname${index}:\n\t.asciz \"${name}\"\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "\t.section .note.GNU-stack,\"\",@progbits\n")
file(WRITE ${OUTPUT} "${text}")
