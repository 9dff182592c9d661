# The exception-raising instructions of the traps program, each at the end
# of its function so that what follows is an entry of its own.
        .set    noreorder

        .text
# u32 AddTrapping(u32 a, u32 b): B0:11 of the test BIOS, a0 + a1 with ADD.
        .globl  AddTrapping
        .type   AddTrapping, @function
AddTrapping:
        li      $t2, 0xB0
        jr      $t2
        li      $t1, 0x11
        .size   AddTrapping, . - AddTrapping

# void reserved_instruction(void): a reserved opcode (primary 0x1F); the
# kernel steps past it and resumes at reserved_resume, which returns.
        .globl  reserved_instruction
        .type   reserved_instruction, @function
reserved_instruction:
        .word   0x7C000000
        .size   reserved_instruction, . - reserved_instruction

        .globl  reserved_resume
        .type   reserved_resume, @function
reserved_resume:
        jr      $ra
        nop
        .size   reserved_resume, . - reserved_resume

# void break_instruction(void): BREAK with code 0x1234.
        .globl  break_instruction
        .type   break_instruction, @function
break_instruction:
        .word   0x00048D0D                  # break, code field 0x1234
        jr      $ra
        nop
        .size   break_instruction, . - break_instruction
