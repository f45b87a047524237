/*
 * Turns the value bounds a model states into a number of integer bits, and words the messages that
 * explain the choice. The constructor asks the model for its bounds once, works out the bits they
 * need, and either raises the precision asked or, under an explicit requirement, leaves it and
 * words a warning. The two later queries take the bit count from their caller and read the stored
 * bounds. The input range query also asks the model again, with wider inputs, to find how far the
 * recorded range can be stretched.
 */
#include "norvanta/ai/compile/IntegerBitsChoice.h"

#include "norvanta/ai/PlainModel.h"
#include "norvanta/base/CallNames.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace norvanta {

namespace {

using Holds = ModelValueBounds::Holds;

// Default stream formatting keeps six significant digits, so a bound of 1234567 reads 1.23457e+06.
// The texts are for reading, and every decision uses the doubles themselves.
std::string rangeText(double low, double high)
{
  std::ostringstream out;
  out << "[" << low << ", " << high << "]";
  return out.str();
}

std::string magnitudeText(double v)
{
  std::ostringstream out;
  out << v;
  return out.str();
}

// The bounds in words, without the bits.
std::string describeBounds(const ModelValueBounds& b)
{
  const std::string recordedBatch =
      "the sample batch recorded (" + callName("recordValueRanges") + ")";
  const std::string recordedOutputs =
      b.recordedOutputs ? rangeText(b.recordedOutputs->first, b.recordedOutputs->second) : "";
  std::string res;
  switch (b.holds) {
  case Holds::EVERY_INPUT:
    res = "the model's outputs lie in " + rangeText(b.outputLow, b.outputHigh) + " (" +
          b.source + ")";
    // The run's largest value is named only where it adds something: with outputs in [-3, 5], a
    // largest of 5 is left out and a largest of 12 is said.
    if (b.largest > std::max(std::abs(b.outputLow), std::abs(b.outputHigh)))
      res += ", and every value of its encrypted run within " + magnitudeText(b.largest) +
             " in magnitude";
    return res;
  case Holds::INPUTS_IN_RANGE:
    res = "the model's outputs lie in " + rangeText(b.outputLow, b.outputHigh) +
          " for inputs within the range of " + recordedBatch +
          ", and every value of its encrypted run (" + b.source + ") within " +
          magnitudeText(b.largest) + " in magnitude";
    if (b.recordedOutputs)
      res += "; the outputs recorded lie in " + recordedOutputs;
    return res;
  case Holds::ROWS_RECORDED:
    res = "the values of " + recordedBatch + " lie within " + magnitudeText(b.largest) +
          " in magnitude";
    if (b.recordedOutputs)
      res += ", its outputs in " + recordedOutputs;
    return res;
  case Holds::WEIGHTS_ONLY:
    return "the model's weights lie within " + magnitudeText(b.largest) + " in magnitude";
  }
  return res;
}

} // namespace

// Rounding the logarithm up finds the power of two that covers the magnitude, and the 2 adds the
// sign's bit and the margin's. For 5, log2 is about 2.32, so 3 + 2 = 5 bits, which hold 16 and
// keep 5 within half of that.
int IntegerBitsChoice::bitsFor(double magnitude)
{
  if (!std::isfinite(magnitude))
    return -1;
  // Zero has no finite logarithm, and smaller magnitudes would give counts below 1. At 0.5 the
  // formula itself gives 1, so the cut-off joins it without a jump.
  if (!(magnitude > 0.5))
    return 1;
  // n bits hold values within 2^(n - 1); the margin takes one bit more.
  return static_cast<int>(std::ceil(std::log2(magnitude))) + 2;
}

int IntegerBitsChoice::bitsHolding(double magnitude)
{
  if (!std::isfinite(magnitude))
    return -1;
  if (!(magnitude >= 1))
    return 1;
  // Rounding down and adding 2 keeps the magnitude strictly below 2^(n - 1): 3.9 takes 3 bits,
  // which hold 4, while exactly 4 takes 4 bits.
  return static_cast<int>(std::floor(std::log2(magnitude))) + 2;
}

// The model is kept by reference and asked again by heldInputs, so it must outlive this object.
// The precision starts as the one asked and changes only in the last step.
IntegerBitsChoice::IntegerBitsChoice(const PlainModel& plain, int asked, bool explicitRequirement,
                                     const std::string& contextCode)
    : plain(plain), bounds(plain.getValueBounds(0)), precision(asked)
{
  if (!bounds)
    return;
  // Weights are encoded as they are, where values carry the noise of the products that
  // made them: only values take the margin.
  const bool weightsOnly = bounds->holds == Holds::WEIGHTS_ONLY;
  needed = weightsOnly ? bitsHolding(bounds->largest) : bitsFor(bounds->largest);
  // A largest value that is not finite leaves needed at -1, every text empty and the precision as
  // asked.
  if (needed < 0)
    return;
  boundsText = describeBounds(*bounds) + ", which " + std::to_string(needed) +
               " integer bits hold" + (weightsOnly ? "" : " with a margin") +
               " (n bits hold values within 2^(n - 1))";
  if (needed <= precision)
    return;
  if (explicitRequirement) {
    // Honoured as given: sparse values may pass 2^(bits - 1) in a few slots and still
    // come back right, and the simulator shows whether they do.
    shortText = "The explicit HE config requirement keeps " + std::to_string(precision) +
                " integer bits, and " + boundsText +
                ": where a value's mean over the slots, or another coefficient of their "
                "polynomial, passes 2^" +
                std::to_string(precision - 1) + " they come back less multiples of 2^" +
                std::to_string(precision) + ". Give it " + std::to_string(needed) +
                " integer bits (" + callName("setExplicitHeConfigRequirement") + ")";
    return;
  }
  // Worded before the precision is overwritten, since the text names the count asked beside the
  // one needed.
  raisedText = "Compile asks " + contextCode + " for " + std::to_string(needed) +
               " integer bits where " + std::to_string(precision) + " were asked (" +
               callName("setIntegerPartPrecision") + "): " + boundsText;
  precision = needed;
}

std::string IntegerBitsChoice::unboundedText(int taken) const
{
  // Bounds that hold for every input, or for inputs in the recorded range, need no such warning.
  if (!bounds || (bounds->holds != Holds::WEIGHTS_ONLY && bounds->holds != Holds::ROWS_RECORDED))
    return "";
  const std::string record = callName("recordValueRanges");
  const std::string bits = std::to_string(taken) + " integer bits, which hold values within 2^" +
                           std::to_string(taken - 1);
  const std::string wrap = "a value past them comes back less a multiple of 2^" +
                           std::to_string(taken) + ", without a word";
  if (bounds->holds == Holds::WEIGHTS_ONLY)
    return "Compile cannot bound the values of " + plain.getClassName() + "'s encrypted run: " +
           bounds->why + ". It takes " + bits + " (the model's weights lie within " +
           magnitudeText(bounds->largest) + "): " + wrap +
           ". Record a sample batch of inputs like those to come (" + record +
           ") before compiling: compile then carries their range through the model and "
           "takes the integer bits that hold every value for inputs within it, and the "
           "encoder warns of inputs outside it before it encrypts them";
  return "Compile cannot carry the range of the inputs recorded (" + record + ") through " +
         plain.getClassName() + ": " + bounds->why + ". It takes " + bits +
         ", for the values of the sample batch recorded, which lie within " +
         magnitudeText(bounds->largest) + " in magnitude; other inputs' values may pass them, "
         "and " + wrap + ". The encoder warns only of inputs outside the range recorded";
}

HeldInputRange IntegerBitsChoice::heldInputs(int taken) const
{
  HeldInputRange res;
  // The upper limit on taken keeps 2^(taken - 1) well inside the range of a double, and the lower
  // one turns away a count of -1.
  if (!bounds || bounds->inputLow.empty() ||
      (bounds->holds != Holds::INPUTS_IN_RANGE && bounds->holds != Holds::ROWS_RECORDED) ||
      taken < 1 || taken > 1000)
    return res;
  const std::string recorded =
      "the range of each element of the inputs recorded (" + callName("recordValueRanges") + ")";
  res.integerBits = taken;
  res.low = bounds->inputLow;
  res.high = bounds->inputHigh;
  // These bounds cover only the recorded rows, so there is nothing to widen by: the range goes out
  // as recorded, with the model's reason.
  if (bounds->holds == Holds::ROWS_RECORDED) {
    res.source = recorded + ", beyond which compile cannot bound the values: " + bounds->why;
    return res;
  }
  // What the bits hold, less a part for the noise and for a first prime that differs
  // from a power of two.
  const double limit = std::ldexp(0.99, taken - 1);
  // With 5 bits the limit is 15.84. bitsFor keeps values within 8 at 5 bits, and the room between
  // the two is what widening can use.
  const auto holds = [&](double growth) {
    const std::optional<ModelValueBounds> b = plain.getValueBounds(growth);
    return b && b->holds == Holds::INPUTS_IN_RANGE && b->largest <= limit;
  };
  double growth = 0;
  if (holds(0)) {
    // The widest growth that holds, to a part in 2^8 of the step found.
    double low = 0, high = 1;
    // Doubles until a growth fails or 1024 is reached, so low is a growth that held. If growths up
    // to 5 hold, 1, 2 and 4 pass and 8 fails, leaving 4 to 8 to halve. This relies on wider inputs
    // never giving tighter bounds.
    while (holds(high) && high < 1024) {
      low = high;
      high *= 2;
    }
    // Eight halvings shrink a step of 4 to 4/256, about 0.016.
    for (int i = 0; i < 8; ++i) {
      const double middle = (low + high) / 2;
      (holds(middle) ? low : high) = middle;
    }
    // The lower end is taken because it was itself tested, unlike the values between it and high.
    growth = low;
  }
  res.source = recorded;
  if (growth > 0) {
    // Read without a check because holds returned true for this same growth, which needs the model
    // to answer alike each time.
    const std::optional<ModelValueBounds> widened = plain.getValueBounds(growth);
    res.low = widened->inputLow;
    res.high = widened->inputHigh;
    std::ostringstream text;
    text << recorded << ", each end moved out by " << growth
         << " times the largest magnitude recorded";
    res.source = text.str();
  }
  return res;
}

} // namespace norvanta
