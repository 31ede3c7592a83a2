// The one table of opcode bytes, shared by the writer and the reader.
#pragma once

enum Opcode : unsigned char {
#define KX_OPCODE(name, byte, argument, protocol) name = byte,
#include "format/opcodes.def"
#undef KX_OPCODE
};

// Text forms of the booleans in protocols 0 and 1 (written after INT).
#define KX_TRUE_LINE "01\n"
#define KX_FALSE_LINE "00\n"
