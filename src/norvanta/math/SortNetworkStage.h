#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <vector>

namespace norvanta {

class DoubleTensor;

/// One stage of a sorting network: compare-and-swap gates between 1-based positions
/// i and i + dist for every entry i, with the 0/1 masks of the gates' left members,
/// right members and untouched positions.
class SortNetworkStage
{
public:
  /// The 1-based position of the right member of the rightmost gate (largest entry +
  /// dist); 0 for a stage without entries.
  int computeLargestEntry() const;

  /// Builds the three masks as [size, 1] tensors.
  /// @throws std::invalid_argument if size is below computeLargestEntry(); the stored
  ///         masks are unchanged then.
  void computeMasks(int size);

  /// A copy of the stored left-member mask, or (when size differs from its length) a
  /// mask of that length holding only the gates that fit.
  /// @throws assert_error "leftEntriesMask != nullptr" before computeMasks.
  /// @throws std::invalid_argument for a size below 1.
  DoubleTensor getLeftEntriesMask(std::optional<int> size = std::nullopt) const;
  /// As getLeftEntriesMask for the right members.
  DoubleTensor getRightEntriesMask(std::optional<int> size = std::nullopt) const;
  /// As getLeftEntriesMask for the positions that no gate touches.
  DoubleTensor getNotTouchedMask(std::optional<int> size = std::nullopt) const;

  /// Reads one stage "dist, ind_1, ..., ind_m" from the next line of in into stage.
  /// Returns false (stage unchanged) when no line is left.
  /// @throws std::runtime_error "Invalid format for SortNetworkStage. ..." for fewer
  ///         than two numbers, a distance below 1 or an entry below 1, and the parse
  ///         error of a cell that is not an integer; the stage is unchanged then.
  static bool loadFromTxt(SortNetworkStage& stage, std::istream& in);

  int getDist() const { return dist; }
  const std::vector<int>& getEntries() const { return entries; }

private:
  friend class SortNetwork;

  enum class MaskKind
  {
    LEFT,
    RIGHT,
    UNTOUCHED
  };
  DoubleTensor getMask(MaskKind kind, std::optional<int> size) const;

  std::vector<int> entries;
  int dist = 1;
  std::shared_ptr<DoubleTensor> leftEntriesMask;
  std::shared_ptr<DoubleTensor> rightEntriesMask;
  std::shared_ptr<DoubleTensor> notTouchedMask;
};

} // namespace norvanta
