#pragma once

#include "norvanta/base/SaveableBasic.h"

#include <optional>
#include <string>
#include <vector>

namespace norvanta {

/// One way a model family packs its inputs into tiles: the mode's name, the tile
/// order, the tile dimensions that carry the batch of the inputs and of the outputs,
/// the dimensions that are always degenerate (tile size 1) and a lower bound on the
/// slot count. A plain value; an HE model saves the mode it runs in inside its own
/// saved form, without a header.
///
/// Invariant: a mode with an outputs batch dimension also has an inputs batch
/// dimension. It is checked where the batch dimensions are queried, not on
/// construction, so that a mode can be filled field by field.
class ModelMode : public SaveableBasic
{
public:
  /// Name of the mode, compared against the class constants below.
  std::string name;

  /// Number of dimensions of the tile layout (the tile order).
  int tileDims = 0;

  /// Tile dimension that carries the batch of the model's inputs.
  std::optional<int> inputsBatchDim;

  /// Tile dimension that carries the batch of the model's outputs.
  std::optional<int> outputsBatchDim;

  /// Smallest number of slots a tile must offer in this mode; -1 for no bound beyond
  /// the HE context's own minimum.
  int minNumSlots = -1;

  /// Tile dimensions that always have tile size 1 in this mode.
  std::vector<int> degenerateDims;

  static const std::string TRANSFORMER_MODE;
  static const std::string CUSTOM_GENERATION_MODE;
  static const int TRANSFORMER_ORDER;
  static const int CUSTOM_GENERATION_ORDER;

  /// Whether name is one of the two modes that pack token sequences: the transformer
  /// mode and the custom-generation mode, which the nodes treat alike.
  static bool isTransformerFamily(const std::string& name);

  ModelMode() = default;
  ModelMode(const ModelMode&) = default;
  ModelMode(ModelMode&&) = default;
  ModelMode& operator=(const ModelMode&) = default;
  ModelMode& operator=(ModelMode&&) = default;
  ~ModelMode() override;

  /// Writes the name, tile order, slot bound, degenerate dimensions and the two
  /// optional batch dimensions; returns the number of bytes written.
  std::streamoff save(std::ostream& out) const override;

  /// Reads the form written by save and returns the number of bytes read. The object
  /// is replaced only when the whole form was read.
  /// @throws std::runtime_error on a short read, a name of 10240 bytes or more, or
  ///         more than 100000 degenerate dimensions; the mode is then unchanged.
  std::streamoff load(std::istream& in) override;

  /// Whether the mode has an inputs batch dimension.
  /// @throws assert_error when it has an outputs batch dimension but no inputs one.
  bool hasInputsBatchDim() const;

  /// Whether the mode has an outputs batch dimension.
  /// @throws assert_error when it has an outputs batch dimension but no inputs one.
  bool hasOutputsBatchDim() const;

  std::optional<int> getInputsBatchDim() const { return inputsBatchDim; }
  std::optional<int> getOutputsBatchDim() const { return outputsBatchDim; }

  /// Whether `dim` is the inputs batch dimension.
  /// @throws assert_error as hasInputsBatchDim.
  bool isInputsBatchDim(int dim) const;

  /// Whether `dim` is listed among the degenerate dimensions.
  /// @throws assert_error "dim < tileDims" for a dimension beyond the tile order.
  bool isDimDegenerate(int dim) const;

  /// Whether the inputs batch dimension exists and is not degenerate.
  /// @throws assert_error as hasInputsBatchDim.
  bool hasNonDegenerateInputsBatchDim() const;

  /// Why this mode cannot pack the inputs of a plain model whose inputs have the batch
  /// dimension `plainBatchDim` and the model-specified fixed batch size
  /// `fixedBatchSize`, or empty when it can: a mode with a batch dimension needs inputs
  /// with one, and a mode without one takes a batch of a fixed size 1 at most.
  /// @throws assert_error as hasInputsBatchDim.
  std::string batchDimMismatch(const std::optional<int>& plainBatchDim,
                               const std::optional<int>& fixedBatchSize) const;

private:
  void assertBatchDimsConsistent() const;
};

} // namespace norvanta
