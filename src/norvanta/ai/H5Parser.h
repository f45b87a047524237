#pragma once

#include "h5reader/H5ReaderWire.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// A request that the HDF5 reader process refused, as it answered on the wire: the
/// status of its answer (h5wire::INVALID_ARGUMENT for an object the file does not hold,
/// h5wire::RUNTIME_ERROR for a file or object that cannot be read) and its text. Every
/// error of H5Parser that rests on such an answer nests it as its cause
/// (std::rethrow_if_nested reaches it); a failure of the reader process itself (a
/// crash, a limit reached, a malformed answer) nests none.
class H5ReaderRefusal : public std::runtime_error
{
public:
  H5ReaderRefusal(h5wire::Status status, const std::string& text) : std::runtime_error(text), status(status) {}
  ~H5ReaderRefusal() override;

  /// The status of the reader's answer on the wire.
  h5wire::Status getStatus() const { return status; }

private:
  h5wire::Status status;
};

/// Bounds of the process that reads an HDF5 file for H5Parser.
struct H5ReadLimits
{
  /// Processor seconds the reader may spend in its whole life (its RLIMIT_CPU).
  int cpuSeconds = 60;
  /// Seconds the caller waits for any one answer of the reader.
  int wallSeconds = 120;
  /// Bytes of address space the reader may map beyond what its program and libraries
  /// hold at start (its RLIMIT_AS, over that): the values of the largest data set
  /// read, as doubles, and the HDF5 library's own needs.
  uint64_t memoryBytes = uint64_t(4) << 30;
  /// Bytes of values, as doubles, that the caller accepts from one data set: what it
  /// maps and copies into the tensor. A data set that declares more is refused by the
  /// reader before it reads or allocates anything for it.
  uint64_t valueBytes = uint64_t(1) << 30;
};

/// Reads model weights from an HDF5 file in the layout that Keras writes: each weight
/// a data set addressed by a path of groups, a layer's kernel and bias the data sets
/// "kernel:0" and "bias:0" of its group. The file is opened read-only, by name or from
/// a stream (copied into a private temporary file that is removed once opened).
///
/// A hostile file can crash the HDF5 library itself, so the file is read by a process
/// of its own, the program norvanta_h5_reader beside the library (or the one that
/// NORVANTA_H5_READER names), started afresh for each reader, with a time and memory
/// limit (H5ReadLimits). The reader's limits stay within those it inherits (ulimit -v):
/// a limit of the caller's own that leaves the reader too little is named as such. A
/// crash or a limit reached there is a std::runtime_error here that names the file;
/// the reader's answers are checked against their bounds before anything is allocated.
/// After such a failure every call of the reader refuses. An error that rests on the
/// reader's own refusal of the file or of a path nests that refusal, with its status
/// on the wire (H5ReaderRefusal). The caller waits for the reader without any lock of
/// its own but the reader's (the Python module releases the interpreter's lock
/// meanwhile).
///
/// Calls of one reader are serialised on its own lock; readers work in parallel. A
/// reader is never copied.
class H5Parser
{
public:
  /// The stored extents a data set must have (-1 matching any); none for any shape.
  using ExpectedShape = std::optional<std::vector<int>>;

  /// Opens the file read-only.
  /// @throws std::invalid_argument when a limit is below its minimum (1 s, 32 MiB of
  ///         memory, 8 bytes of values).
  /// @throws std::runtime_error "Failed to open file <path>" when it cannot be opened;
  ///         "Reading HDF5 from input file failed: <reason>" when it is not HDF5, the
  ///         reader program cannot start, or the reader crashed or reached a limit.
  explicit H5Parser(const std::string& path, const H5ReadLimits& limits = H5ReadLimits());

  /// Copies the rest of the stream into a temporary file, created owner-only in a fresh
  /// directory under NORVANTA_TEMP_DIR when it is set, else under the system's
  /// temporary directory (TMPDIR, else /tmp), and opens it read-only. File and
  /// directory are removed on every outcome.
  /// @throws std::invalid_argument when a limit is below its minimum.
  /// @throws std::runtime_error "Reading HDF5 from input stream failed: <reason> (loaded
  ///         from temporary file <path>)" when it is not HDF5 or the reader failed as
  ///         above, or naming the failed copy.
  explicit H5Parser(std::istream& in, const H5ReadLimits& limits = H5ReadLimits());

  virtual ~H5Parser();
  H5Parser(const H5Parser&) = delete;
  H5Parser& operator=(const H5Parser&) = delete;

  /// True when a group or data set exists under path; false, silently, for a path
  /// through a missing group or an object that is no group, or a link that leads
  /// nowhere.
  /// @throws std::invalid_argument when path holds a NUL or more than 1 MiB.
  /// @throws std::runtime_error naming the file and the path when the look-up fails
  ///         otherwise (a corrupt file is never a missing object), or when the reader
  ///         crashed, reached a limit or failed before.
  bool objectExists(const std::string& path) const;

  /// The members of a group: how many it has, and the names of the first
  /// h5wire::MAX_LISTED of them in the group's order of names.
  struct GroupMembers
  {
    uint64_t count = 0;
    std::vector<std::string> names;
  };
  /// The members of the group under path ("/" for the file's top level); none when path
  /// names no group (as objectExists, or an object that is a data set).
  /// @throws as objectExists.
  std::optional<GroupMembers> listGroup(const std::string& path) const;

  /// Reads the integer or floating-point data set at path into out, shaped as the data
  /// set (a vector of n values as n x 1, a scalar with an empty shape).
  /// Links are followed. The declared values must be in the file: at most its stored
  /// bytes of them, or what compression can gain from those for a filtered data set.
  /// @throws std::invalid_argument "Reading HDF5 data failed, missing object under
  ///         path: <path>" (also for a link that leads nowhere), or for a path that holds
  ///         a NUL or more than 1 MiB; std::runtime_error
  ///         "Reading HDF5 data failed, the data set under path <path> holds strings;
  ///         weights are read from ..." for values that are not numbers (naming their
  ///         kind), or naming the path for an object that is
  ///         no data set, more values than the file holds or a tensor can, or a failure of
  ///         the HDF5 library; naming the file and the path when the reader crashed,
  ///         reached a limit or failed before; naming the file and the size when the
  ///         values cannot be allocated; "Reading HDF5 data failed, the data set under
  ///         path <path> has the shape [...], expecting [...]" when expected is given
  ///         (the stored extents, -1 matching any) and the data set has another shape,
  ///         refused before any of its values is read. out is unchanged when it throws.
  void readData(const std::string& path, DoubleTensor& out, const ExpectedShape& expected = std::nullopt) const;

  /// readData(layerPath + "/kernel:0", out, expected): the kernel of a dense layer.
  void parseFC(const std::string& layerPath, DoubleTensor& out, const ExpectedShape& expected = std::nullopt) const;
  /// readData(layerPath + "/kernel:0", out, expected): the kernel of a convolution layer.
  void parseFilters(const std::string& layerPath, DoubleTensor& out, const ExpectedShape& expected = std::nullopt) const;
  /// readData(layerPath + "/bias:0", out, expected): the bias of a layer.
  void parseBias(const std::string& layerPath, DoubleTensor& out, const ExpectedShape& expected = std::nullopt) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

} // namespace norvanta
