#pragma once

#include <iosfwd>
#include <memory>
#include <string>

namespace norvanta {

class DoubleTensor;

/// Reads model weights from an HDF5 file in the layout that Keras writes: each weight
/// a data set addressed by a path of groups, a layer's kernel and bias the data sets
/// "kernel:0" and "bias:0" of its group. The file is opened read-only, by name or from
/// a stream (copied into a private temporary file that is removed at once).
///
/// The HDF5 library of the platform is not thread-safe: every reader serialises its
/// calls into it on one process-wide lock. A reader is never copied.
class H5Parser
{
public:
  /// Opens the file read-only.
  /// @throws std::runtime_error "Failed to open file <path>" when it cannot be opened;
  ///         "Reading HDF5 from input file failed: <reason>" (nested) when it is not
  ///         HDF5.
  explicit H5Parser(const std::string& path);

  /// Copies the rest of the stream into a temporary file, created owner-only in a fresh
  /// directory, and opens it read-only. File and directory are removed on every
  /// outcome.
  /// @throws std::runtime_error "Reading HDF5 from input stream failed: <reason> (loaded
  ///         from temporary file <path>)" (nested) when it is not HDF5, or naming the
  ///         failed copy.
  explicit H5Parser(std::istream& in);

  virtual ~H5Parser();
  H5Parser(const H5Parser&) = delete;
  H5Parser& operator=(const H5Parser&) = delete;

  /// True when a group or data set exists under path; false, silently, for a path
  /// through a missing group.
  bool objectExists(const std::string& path) const;

  /// Reads the integer or floating-point data set at path into out, shaped as the data
  /// set (a vector of n values as n x 1, a scalar with an empty shape).
  /// Links are followed. The declared values must be in the file: at most its stored
  /// bytes of them, or what compression can gain from those for a filtered data set.
  /// @throws std::invalid_argument "Reading HDF5 data failed, missing object under
  ///         path: <path>" (also for a link that leads nowhere); std::runtime_error
  ///         "Reading HDF5 data failed, unsupported data type: <class>. Expecting
  ///         H5T_INTEGER (0) or H5T_FLOAT (1)", or naming the path for an object that is
  ///         no data set, more values than the file holds or a tensor can, or a failure of
  ///         the HDF5 library. out is unchanged when it throws.
  void readData(const std::string& path, DoubleTensor& out) const;

  /// readData(layerPath + "/kernel:0"): the kernel of a dense layer.
  void parseFC(const std::string& layerPath, DoubleTensor& out) const;
  /// readData(layerPath + "/kernel:0"): the kernel of a convolution layer.
  void parseFilters(const std::string& layerPath, DoubleTensor& out) const;
  /// readData(layerPath + "/bias:0"): the bias of a layer.
  void parseBias(const std::string& layerPath, DoubleTensor& out) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

} // namespace norvanta
