#pragma once

#include "norvanta/ai/HeldInputRange.h"
#include "norvanta/ai/ModelValueBounds.h"

#include <optional>
#include <string>

namespace norvanta {

class PlainModel;

/// The integer bits compile takes from what a model states of the values its encrypted
/// run holds (PlainModel::getValueBounds), what it says of them, and the range of inputs
/// that the bits it took hold. A context of n integer bits holds values within
/// 2^(n - 1) at chain index 0; compile keeps the values within half of that.
class IntegerBitsChoice
{
public:
  /// Asks `plain` for its bounds.
  /// @param asked the integer precision the run requirements ask.
  /// @param explicitRequirement whether an explicit requirement fixes the bits.
  /// @param contextCode the option's name, for the words.
  /// @throws the model's errors.
  IntegerBitsChoice(const PlainModel& plain, int asked, bool explicitRequirement,
                    const std::string& contextCode);

  /// The integer bits that hold values of `magnitude` with a margin: n bits hold values
  /// within 2^(n - 1), and compile keeps them within half of it. -1 for a magnitude that
  /// is not finite.
  static int bitsFor(double magnitude);
  /// The fewest integer bits that hold values of `magnitude`, without a margin: for
  /// weights, which are encoded as they are. -1 for a magnitude that is not finite.
  static int bitsHolding(double magnitude);

  /// The integer precision the candidates ask: the one asked, or the bits the bounds
  /// need where they are more and no explicit requirement fixes them.
  int getPrecision() const { return precision; }
  /// The bits the bounds need; -1 where the model states none.
  int getNeeded() const { return needed; }
  /// The bounds in words, with the bits they need ("the model's outputs lie in [-3, 5]
  /// (...), which 5 integer bits hold with a margin ..."); empty where none are stated.
  const std::string& getBoundsText() const { return boundsText; }
  /// Compile's notice where it asks more bits than were asked; empty otherwise.
  const std::string& getRaisedText() const { return raisedText; }
  /// The precision warning where an explicit requirement keeps fewer bits than the
  /// bounds need; empty otherwise.
  const std::string& getShortText() const { return shortText; }
  /// The precision warning where the bounds hold for the rows recorded or the weights
  /// only, naming recordValueRanges and the `taken` bits; empty otherwise.
  std::string unboundedText(int taken) const;
  /// The range of inputs for which `taken` bits hold every value of the model: the range
  /// recorded, widened as far as they hold it, or as recorded where the model bounds
  /// only the rows recorded; empty where it bounds every input, or none.
  /// @throws the model's errors.
  HeldInputRange heldInputs(int taken) const;

private:
  const PlainModel& plain;
  std::optional<ModelValueBounds> bounds;
  int precision = -1;
  int needed = -1;
  std::string boundsText;
  std::string raisedText;
  std::string shortText;
};

} // namespace norvanta
