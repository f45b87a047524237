#pragma once

#include "norvanta/base/SaveableBasic.h"
#include "norvanta/math/tiletensor/LazyMode.h"
#include "norvanta/math/Padding2d.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

class HeContext;

/// The description of one two-dimensional convolution (or of a pooling run by the same
/// machinery) over a ciphertext tile tensor whose image dimensions are interleaved:
/// which input dims hold the rows, columns, channels and filters, the window, stride and
/// internal stride of each image axis, the padding, and how the prepared filters and
/// biases are stored. Built from the input tile shape, set up through chained setters
/// and completed by finalize(), which derives the filter and bias tile shapes.
///
/// All members are public: the convolution reads them, and callers write the two
/// filterSize fields directly.
class TTConvConfig : public SaveableBasic
{
public:
  /// One image axis: seven 32-bit fields, saved in this order.
  struct ImageDimInfo
  {
    int dim = -1;
    int stride = 1;
    int internalStride = 1;
    /// Slot distance of dim in the input shape; filled by finalize().
    int rotateOffset = -1;
    /// Window size along the axis; written by the caller.
    int filterSize = -1;
    /// Output size for the step stride x internalStride; filled by finalize().
    int internalStridedOutputSize = -1;
    /// Output size for the step stride; filled by finalize().
    int outputSize = -1;

    /// Writes the seven fields; returns the bytes written.
    std::streamoff save(std::ostream& out) const;
    /// Reads the seven fields; returns the bytes read.
    /// @throws std::runtime_error on a short read (the record is then unchanged).
    std::streamoff load(std::istream& in);
    bool operator==(const ImageDimInfo& o) const;
    bool operator!=(const ImageDimInfo& o) const { return !(*this == o); }
  };

  /// A configuration over the context with every field at its initial value and
  /// sumOverChannels true; used for an object loaded afterwards.
  explicit TTConvConfig(const HeContext& he);
  /// A configuration of the input shape: a convolution passes its filter count and bias
  /// flag, a pooling 0 and false. sumOverChannels becomes numFilters > 0.
  TTConvConfig(const HeContext& he, const TTShape& inputShape, int numFilters, bool hasBiases);
  TTConvConfig(const TTConvConfig& src) = default;
  /// Copies every member but the context.
  /// @throws std::invalid_argument for a configuration of another context.
  TTConvConfig& operator=(const TTConvConfig& src);
  ~TTConvConfig() override = default;

  // Setters: each returns the configuration so that calls chain. Only the stride setters
  // check their values; everything else is checked by finalize().
  TTConvConfig& setDims(int rowDim, int colDim, int filtersDim, const std::vector<int>& channelDims);
  /// true: rows 1, columns 2, filters 3, channels {0}; false: rows 1, columns 2, filters
  /// 0, channels {3}.
  TTConvConfig& setDefaultDims(bool flag);
  /// @throws std::invalid_argument "Invalid strides <r>,<c>" unless both are positive
  ///         (nothing is stored then).
  TTConvConfig& setStrides(int rowStride, int colStride);
  /// @throws std::invalid_argument "Invalid strides <r>,<c>" unless both are positive.
  TTConvConfig& setInternalStrides(int rowInternalStride, int colInternalStride);
  TTConvConfig& setPadding(const Padding2d& padding);
  TTConvConfig& setSumOverChannels(bool flag);
  TTConvConfig& setChainIndices(int filtersChainIndex, int biasesChainIndex);
  TTConvConfig& setAllInterleaved(bool flag);
  TTConvConfig& setEncrypted(bool flag);
  /// The lazy mode of the filters' and biases' encoder and their lazy-load files. Files
  /// set here are the caller's own: they may be written.
  TTConvConfig& setLazyMode(LazyMode mode, const std::string& filtersLazyFile,
                            const std::string& biasesLazyFile);
  TTConvConfig& setEncodeOnTheFly(bool flag);

  bool isImageDim(int dim) const;
  bool isChannelDim(int dim) const;
  /// False for the two image dims, the filters dim and every channel dim.
  bool isBatchDim(int dim) const;

  /// Checks the settings against inputShape, fills rotateOffset and both output sizes of
  /// the two image axes and derives filterShape (numFilters > 0) and biasShape
  /// (hasBiases). A refused call leaves the configuration as it was.
  /// @throws std::invalid_argument "Input image dimensions not set", the dim-existence
  ///         report of TTShape, "Filters dimension <d> is out of range for this shape",
  ///         "sumOverChannels is true, but no channel dimensions specified", "Channel
  ///         dimensions provided to TTConvConfig can't be incomplete", "Channel
  ///         dimensions can't be duplicated", "Internal stride <s> must divide tile size,
  ///         or be larger than the tile size", "In the configured dimensions this
  ///         dimension appears more than once: <d>", "Can't supply bias without
  ///         filters", "Cannot encode-on-the fly when lazy-mode is off", or the TTDim
  ///         errors of the derived shapes.
  /// @throws std::runtime_error "Illegal negative padding sizes", "Padding is larger or
  ///         equal the filter size. Padding=...", or "Cannot encode on the fly with
  ///         encrypted filters" (a ciphertext tile would be taken for a plaintext one).
  void finalize();

  // Geometry of a concrete input shape.

  /// Throws on the first rule the shape breaks (through shape.reportError, so
  /// std::invalid_argument): dim count, tile sizes, strides against external sizes,
  /// internal strides, interleaved image dims, channel dims and the filters dim.
  void validateInputShape(const TTShape& shape) const;
  /// The tile shape of the convolution's output for this input shape.
  /// @throws the errors of validateInputShape; std::invalid_argument "Padding ... is
  ///         causing image size to increase from <n> to <m>. Increasing size in
  ///         convolution is currently not supported".
  TTShape computeOutputDimensions(const TTShape& shape) const;
  /// Inserts a dim after each image dim (tile size the internal stride) and shrinks the
  /// image dims accordingly; returns the map from the old dim indices to the new ones.
  /// With both internal strides 1 the shape is unchanged and the map is the identity.
  std::map<int, int> splitShapeDueToInternalStrides(TTShape& shape) const;
  /// Whether the filter tiles must be masked: an internal stride above 1, or a padding
  /// that is neither zero nor held in the unused slots of the input.
  bool needMasks(const TTShape& shape) const;
  /// Whether the unused slots of the two image dims hold the padding as zeros.
  static bool supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding, int rowDim,
                                      int colDim, bool report, std::string& reason);
  static bool supportsPhysicalPadding(const TTShape& shape, const Padding2d& padding, int rowDim,
                                      int colDim);
  /// True when the dim fits one tile, or when stride divides its external size.
  static bool dimMatchesStride(const TTDim& dim, int stride);

  /// Writes the saved form (no header); returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Reads the saved form into this object; returns the bytes read. The lazy files read
  /// are treated as untrusted: never written, read only under the temporary or cache
  /// directory. A refused load leaves the configuration as it was.
  /// @throws std::runtime_error on a short or malformed form.
  std::streamoff load(std::istream& in) override;

  /// Field-by-field equality (the context excluded).
  bool operator==(const TTConvConfig& o) const;
  bool operator!=(const TTConvConfig& o) const { return !(*this == o); }

  /// Whether the two lazy files came from saved data rather than from setLazyMode.
  bool lazyFilesFromSavedData() const { return lazyFilesLoaded; }

  const HeContext& he;
  TTShape inputShape;
  std::optional<TTShape> filterShape;
  std::optional<TTShape> biasShape;
  std::vector<ImageDimInfo> imageDims = std::vector<ImageDimInfo>(2);
  std::vector<int> channelDims;
  int filtersDim = -1;
  int numFilters = -1;
  Padding2d padding;
  bool sumOverChannels = true;
  bool hasBiases = false;
  int filtersChainIndex = -1;
  int biasesChainIndex = -1;
  bool allInterleaved = false;
  bool encrypted = true;
  LazyMode lazyMode = NONE;
  std::string filtersLazyFile;
  std::string biasesLazyFile;
  bool encodeOnTheFly = false;

private:
  void initAndValidateInputDimensions();
  void validateNoRepeatingDims() const;
  void initFilterShape();
  void validatePaddingAndSizes() const;
  void initBiasShape();

  bool lazyFilesLoaded = false;
};

} // namespace norvanta
