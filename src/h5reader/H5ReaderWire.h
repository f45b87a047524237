#pragma once

// The conversation between H5Parser and its reader process (H5ReaderMain.cpp), in the
// byte order of the machine, which both ends share.
//
// The caller starts the reader as
//   norvanta_h5_reader <wire version> <cpu seconds> <memory bytes> <value bytes> <file>
// A reader of another wire version exits with VERSION_EXIT (one that predates the
// version argument, with USAGE_EXIT): NORVANTA_H5_READER may name another build's
// program. The reader answers its start with one reply, then each request with one:
//
//   request  : op (1 byte: EXISTS, READ or LIST), path length (uint32), path; for READ then
//              the expected rank (uint32, ANY_SHAPE for none) and that many extents
//              (int64 each, -1 for any): a data set of another shape is refused before
//              anything is read or allocated for its values
//   reply    : status (1 byte)
//     OK     : for the start the wire version (uint32); for EXISTS nothing more; for
//              READ the rank (uint32), the extents (uint64 each), then one byte that
//              carries (SCM_RIGHTS) a memory file sealed against writing, growing and
//              shrinking, which holds the values (doubles, row by row) and nothing else;
//              for LIST the group's number of members (uint32), the number of names
//              that follow (uint32, at most MAX_LISTED), then each name: its length
//              (uint32, at most MAX_TEXT) and its bytes, in the group's order of names
//     ABSENT : EXISTS found no object; LIST found no group
//     errors : INVALID_ARGUMENT or RUNTIME_ERROR, the length of a text (uint32), the text
//
// Every size in a reply is checked against these bounds before anything is allocated.

#include <cstdint>

namespace norvanta::h5wire {

/// Raised with every change of the conversation.
constexpr uint32_t VERSION = 3;

enum Op : uint8_t
{
  EXISTS = 'E',
  READ = 'R',
  LIST = 'L',
};

enum Status : uint8_t
{
  OK = 0,
  ABSENT = 1,
  INVALID_ARGUMENT = 2,
  RUNTIME_ERROR = 3,
};

/// Exit statuses of the reader before its first reply.
enum Exit : int
{
  /// Its arguments are not of this form (a reader older than the version argument).
  USAGE_EXIT = 2,
  /// The address-space limit it inherits leaves no room for its own.
  LIMITS_EXIT = 3,
  /// It speaks another wire version.
  VERSION_EXIT = 4,
};

/// The rank of a READ that expects no particular shape.
constexpr uint32_t ANY_SHAPE = 0xFFFFFFFFu;
/// The most dimensions of a data set.
constexpr uint32_t MAX_RANK = 8;
/// The longest error text.
constexpr uint32_t MAX_TEXT = 4096;
/// The most member names a LIST answer holds.
constexpr uint32_t MAX_LISTED = 256;
/// The longest object path.
constexpr uint32_t MAX_PATH = 1 << 20;

} // namespace norvanta::h5wire
