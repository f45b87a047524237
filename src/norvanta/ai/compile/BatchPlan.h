#pragma once

#include <optional>
#include <string>
#include <vector>

namespace norvanta {

class HeRunRequirements;
class ModelMode;
class PlainModel;

/// How a compile sizes the batch dimension of its tiles, decided once from the user's
/// request as given, the batch size the model fixes itself and the context option's slot
/// limits. The plan holds every rounding, cap and check of the batch size.
///
/// The effective batch size is the model's own when it fixes one, since each of its
/// batches holds exactly that many samples: its model-specified fixed batch size, else in
/// fit mode its fit batch size. Else it is the user's request rounded down to a power of
/// 2, so that the batches fill their tiles, and lowered to a fixed slot count; else 1. The
/// batch dimension's tile size is the smallest power of 2 that holds the effective batch
/// size, within the option's largest slot count and a fixed slot count. In "no fixed batch
/// size" mode, and for a model that fixes its batch size in its inputs' shapes
/// ("modelSpecifiedFixedBatchSize"), the tile size of the batch dimension is not fixed:
/// the search tries it like the others. A dry run's batch holds the model's batch, else
/// its layout's batch tile.
///
/// A plan is a value: a search reads it and changes nothing in it.
class BatchPlan
{
public:
  /// The plan of compiling `plain` under `req`, with the slot limits of its single HE
  /// context option. Validates the requirements (HeRunRequirements::validate), then the
  /// batch against them, each refused with std::invalid_argument in this order: a request
  /// whose effective batch size is above the option's largest slot count ("Cannot set
  /// batch size to be more than the maximal number of supported slots, which is <n>"); a
  /// request, or "no fixed batch size" mode, for a model that fixes its batch size; a
  /// request, or "no fixed batch size" mode, beside a fixed tile layout.
  /// @throws as PlainModel::validateInit for an uninitialised model; a JSON type error
  ///         for a non-boolean "modelSpecifiedFixedBatchSize"; as
  ///         HeRunRequirements::validate for invalid requirements (among them a number
  ///         of context options other than one); std::invalid_argument for a batch as
  ///         above; as PlainModel::getRequirementForFixedBatchSize for a model whose
  ///         inputs' shapes disagree with its batch settings.
  static BatchPlan of(const PlainModel& plain, const HeRunRequirements& req);

  /// The batch size a request asks for: `request` rounded down to a power of 2, lowered
  /// to `fixedSlots` when that is not -1.
  static int effectiveRequest(int request, int fixedSlots);

  /// The batch size the user asked for (optimizeForBatchSize), or none.
  std::optional<int> getRequested() const { return requested; }

  /// The batch size the model fixes itself: its model-specified fixed batch size, else in
  /// fit mode its fit batch size; none without an inputs batch dimension.
  std::optional<int> getModelFixed() const { return modelFixed; }

  /// Whether the batch dimension's tile size is searched like the other tile sizes.
  bool isTileSearched() const { return tileSearched; }

  /// The samples of one batch: the model's fixed batch size, else the user's request
  /// (effectiveRequest), else 1; -1 when the tile size is searched and the model fixes no
  /// batch size.
  int getEffective() const { return effective; }

  /// The batch dimension's tile size: the smallest power of 2 holding getEffective(),
  /// within the largest and the fixed slot count.
  /// @throws assert_error when the tile size is searched.
  int getTile() const;

  /// The batch tile sizes a search of `mode` tries, in order, each in a round of its
  /// own: -1 alone (no tile size to fix: the mode has no batch dimension to size, or the
  /// tile size is searched); getTile() alone; or, when the batch is the user's to size
  /// and the search of the mode chooses its layout, getTile() and then each half of it
  /// down to 1, which the search tries while its best profile breaks a memory limit.
  std::vector<int> getTilesToTry(const ModelMode& mode) const;

  /// What a search of `mode` says of a requested batch size it cannot honour, in the
  /// order said: a mode whose batch dimension is degenerate, or whose single tile
  /// dimension leaves the batch no room of its own. Empty without a request.
  std::vector<std::string> getNotices(const ModelMode& mode) const;

  /// The samples of one dry-run batch on a layout whose batch dimension's tile size is
  /// `layoutTile`: the model's fixed batch size (getModelFixed), else the tile's.
  int getSamplesPerBatch(int layoutTile) const;

  /// Whether a mode has a single non-degenerate tile dimension, so that its layouts
  /// differ in their slot count alone.
  static bool isOneDimensional(const ModelMode& mode);

private:
  BatchPlan() = default;

  std::optional<int> requested;
  std::optional<int> modelFixed;
  bool tileSearched = false;
  int effective = -1;
  // -1 when searched.
  int tile = -1;
  bool layoutFixed = false;
};

} // namespace norvanta
