/* Fixed-width types and register access for the freestanding guest code. */
#ifndef GUEST_TYPES_H
#define GUEST_TYPES_H

typedef unsigned int u32;
typedef int i32;
typedef unsigned short u16;
typedef unsigned char u8;

#define REG32(a) (*(volatile u32 *)(a))

#endif
