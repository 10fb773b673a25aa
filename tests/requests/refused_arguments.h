// The arguments of every message and what the server answers when one of its
// strings or blocks is refused, as the server declares them
// (requests/message_arguments.h, named by each row of the message table): the
// refused-argument wire test checks the declaration against the real server,
// and the protocol reference's "Refused" column is checked against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "requests/argument_readers.h"
#include "requests/message_table.h"

// The arguments of a row's message, in wire order: 'i' an int, 's' a string,
// 'b' a raw block (its size the int before it).
inline std::string ArgumentShape(const MessageTableEntry& row) {
  std::string shape;
  for (size_t i = 0; i < row.arguments->count; ++i) {
    switch (row.arguments->rules[i].kind) {
      case ArgKind::kInt:
        shape += 'i';
        break;
      case ArgKind::kVersionedBlock:
      case ArgKind::kSizedBlock:
        shape += 'b';
        break;
      default:
        shape += 's';
        break;
    }
  }
  return shape;
}

// What follows the header's word 0 when an argument is refused.
struct RefusalAnswer {
  RefusalKind kind = RefusalKind::kCode;
  int32_t code = 1;  // kCode only
};

// The answer to a refused string or block at `position` of the row's arguments.
inline RefusalAnswer RefusalAnswerOf(const MessageTableEntry& row, size_t position) {
  const ArgumentRule& rule = row.arguments->rules[position];
  return {rule.refusal, rule.refusalCode};
}
