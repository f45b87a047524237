#pragma once

// The conversation between H5Parser and its reader process (src/h5reader), in the
// byte order of the machine, which both ends share. The reader answers its start with
// one reply, then each request with one reply:
//
//   request  : op (1 byte: EXISTS or READ), path length (uint32), path
//   reply    : status (1 byte)
//     OK     : for EXISTS and the start nothing more; for READ the rank (uint32), the
//              extents (uint64 each), then one byte that carries (SCM_RIGHTS) a memory
//              file sealed against writing, growing and shrinking, which holds the
//              values (doubles, row by row) and nothing else
//     ABSENT : EXISTS found no object
//     errors : INVALID_ARGUMENT or RUNTIME_ERROR, the length of a text (uint32), the text
//
// Every size in a reply is checked against these bounds before anything is allocated.

#include <cstdint>

namespace norvanta::h5wire {

enum Op : uint8_t
{
  EXISTS = 'E',
  READ = 'R',
};

enum Status : uint8_t
{
  OK = 0,
  ABSENT = 1,
  INVALID_ARGUMENT = 2,
  RUNTIME_ERROR = 3,
};

/// The most dimensions of a data set.
constexpr uint32_t MAX_RANK = 8;
/// The longest error text.
constexpr uint32_t MAX_TEXT = 4096;
/// The longest object path.
constexpr uint32_t MAX_PATH = 1 << 20;

} // namespace norvanta::h5wire
