/*
 * Holds a low and a high end for each element of a model's inputs, with a number of integer bits
 * and a source text, and reports which samples of a batch leave those ends. describeRowsOutside
 * walks the tensors through forEachElement, which turns flat storage into sample and element
 * indexes, and gathers the outcome in a SamplesOutsideRange for the wording. The range travels in
 * binary through save and load, and as text through toJson and fromJson. Both readers fill a fresh
 * object and validate what they read before replacing the current one, so input that fails leaves
 * it as it was.
 */
#include "norvanta/ai/HeldInputRange.h"

#include "norvanta/ai/SamplesOutsideRange.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/JsonWrapper.h"
#include "norvanta/math/DoubleTensor.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace norvanta {

namespace {

std::string heldNumberText(double v)
{
  std::ostringstream out;
  out << std::setprecision(6) << v;
  return out.str();
}

// Writes 17 significant digits, enough for heldVectorOf to get the same double back: 0.1 is stored
// as 0.10000000000000001.
std::string heldVectorText(const std::vector<double>& values)
{
  std::ostringstream out;
  out << std::setprecision(std::numeric_limits<double>::max_digits10);
  for (size_t i = 0; i < values.size(); ++i)
    out << (i == 0 ? "" : " ") << values[i];
  return out.str();
}

std::vector<double> heldVectorOf(const std::string& text, const std::string& key)
{
  std::istringstream in(text);
  std::vector<double> res;
  std::string word;
  while (in >> word) {
    if (res.size() >= static_cast<size_t>(HeldInputRange::MAX_ELEMENTS))
      throw std::runtime_error("The held input range's \"" + key + "\" holds more than " +
                               std::to_string(HeldInputRange::MAX_ELEMENTS) + " numbers");
    try {
      size_t used = 0;
      res.push_back(std::stod(word, &used));
      // std::stod stops at the first character it cannot use: for "1.5x" it consumes 3 of 4, and
      // this throw lands in the catch below. An overflowing "1e999" ends there too.
      if (used != word.size())
        throw std::invalid_argument(word);
    } catch (const std::exception&) {
      throw std::runtime_error("The held input range's \"" + key + "\" holds \"" + word +
                               "\", which is not a number");
    }
  }
  return res;
}

} // namespace

bool HeldInputRange::operator==(const HeldInputRange& other) const
{
  return low == other.low && high == other.high && integerBits == other.integerBits &&
         source == other.source;
}

// Hands visit the sample index, the element index within that sample and the value. Without a
// usable batch dimension the whole tensor counts as one sample, number 0.
void HeldInputRange::forEachElement(const DoubleTensor& t, std::optional<int> batchDim,
                                    const std::function<void(int, int, double)>& visit)
{
  if (!batchDim || *batchDim < 0 || *batchDim >= t.order()) {
    for (int k = 0; k < t.size(); ++k)
      visit(0, k, t.at(k));
    return;
  }
  const DoubleTensor* first = &t;
  DoubleTensor moved;
  if (*batchDim != 0) {
    // The batch dimension goes to the front and the others keep their order: batch dimension 1 of
    // a 3 by 4 tensor gives {1, 0}. The reordering is done on a copy, so the caller's tensor keeps
    // its layout.
    std::vector<int> order{*batchDim};
    for (int d = 0; d < t.order(); ++d)
      if (d != *batchDim)
        order.push_back(d);
    moved = t;
    moved.reorderDims(order);
    first = &moved;
  }
  // With a batch of 4, flat index 9 is element 2 of sample 1, as 9 % 4 = 1 and 9 / 4 = 2.
  const int batch = first->getDimSize(0);
  if (batch <= 0)
    return;
  // Storage is column-major: sample b's elements lie at b, b + batch, b + 2 batch, ...
  for (int i = 0; i < first->size(); ++i)
    visit(i % batch, i / batch, first->at(i));
}

// Returns an empty text both when every value lies inside and when the inputs cannot be matched to
// the range, so an empty result does not prove that the inputs fit.
std::string HeldInputRange::describeRowsOutside(
    const std::vector<std::shared_ptr<const DoubleTensor>>& inputs,
    const std::vector<std::optional<int>>& batchDims) const
{
  if (empty() || inputs.size() != low.size() || batchDims.size() != inputs.size())
    return "";
  SamplesOutsideRange outside;
  std::vector<bool> rowOutside;
  std::ostringstream examples;
  int shown = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i])
      return "";
    const std::vector<double>& lo = low[i];
    const std::vector<double>& hi = high[i];
    bool fits = true;
    forEachElement(*inputs[i], batchDims[i], [&](int sample, int element, double v) {
      // The visitor cannot stop the walk, so it sets a flag that is read afterwards. The test also
      // keeps element within lo and hi, which validate holds to equal lengths.
      if (element >= static_cast<int>(lo.size())) {
        fits = false;
        return;
      }
      ++outside.numTotalValues;
      // NaN never lies within a range.
      if (v >= lo[static_cast<size_t>(element)] && v <= hi[static_cast<size_t>(element)])
        return;
      ++outside.numValues;
      // One list serves all inputs, so a sample outside in two of them is counted once. It grows
      // only to the highest sample found outside; the total comes from batchSize.
      if (static_cast<size_t>(sample) >= rowOutside.size())
        rowOutside.resize(static_cast<size_t>(sample) + 1, false);
      // Relies on the mark being set afterwards: a sample gives at most one example, its first
      // value outside, and the text holds three at most.
      if (!rowOutside[static_cast<size_t>(sample)] && shown < 3) {
        examples << (shown == 0 ? "" : "; ") << "sample " << sample << " holds "
                 << heldNumberText(v) << " at element " << element
                 << (inputs.size() > 1 ? " of input " + std::to_string(i) : std::string())
                 << ", whose range is [" << heldNumberText(lo[static_cast<size_t>(element)])
                 << ", " << heldNumberText(hi[static_cast<size_t>(element)]) << "]";
        ++shown;
      }
      rowOutside[static_cast<size_t>(sample)] = true;
    });
    if (!fits)
      return "";
    int batch = 1;
    if (batchDims[i] && *batchDims[i] >= 0 && *batchDims[i] < inputs[i]->order())
      batch = inputs[i]->getDimSize(*batchDims[i]);
    outside.batchSize = std::max(outside.batchSize, batch);
  }
  for (size_t s = 0; s < rowOutside.size(); ++s)
    if (rowOutside[s])
      outside.samples.push_back(static_cast<int>(s));
  if (outside.samples.empty())
    return "";
  std::ostringstream msg;
  // For 8 integer bits the text names 2^7 as the bound and multiples of 2^8 as what is lost.
  msg << outside.samples.size() << " of the " << outside.batchSize
      << " samples to encrypt leave the range of inputs for which the context's " << integerBits
      << " integer bits hold every value of the model (" << source << "): "
      << outside.describeSamples() << " (" << examples.str()
      << "). Their values may pass 2^" << integerBits - 1
      << ", what the integer bits hold, and come back less multiples of 2^" << integerBits
      << " without a word, and "
      << SamplesOutsideRange::PACKED_SAMPLES_LOST
      << ". Record such samples on the plain model (record_value_ranges) and compile again, "
         "or encrypt them apart";
  return msg.str();
}

void HeldInputRange::validate(const std::string& where) const
{
  const auto refuse = [&](const std::string& detail) {
    throw std::runtime_error(where + ": the held input range " + detail);
  };
  if (low.size() != high.size())
    refuse("has " + std::to_string(low.size()) + " low ends and " + std::to_string(high.size()) +
           " high ends of inputs");
  if (low.size() > static_cast<size_t>(MAX_INPUTS))
    refuse("has " + std::to_string(low.size()) + " inputs, more than " +
           std::to_string(MAX_INPUTS));
  for (size_t i = 0; i < low.size(); ++i) {
    if (low[i].size() != high[i].size())
      refuse("of input " + std::to_string(i) + " has " + std::to_string(low[i].size()) +
             " low and " + std::to_string(high[i].size()) + " high ends");
    // The comparison is negated so that NaN at either end is refused too; equal ends pass.
    for (size_t k = 0; k < low[i].size(); ++k)
      if (!(low[i][k] <= high[i][k]))
        refuse("of input " + std::to_string(i) + " gives element " + std::to_string(k) + " [" +
               heldNumberText(low[i][k]) + ", " + heldNumberText(high[i][k]) +
               "], which is no range");
  }
  // The bits matter only when there are inputs, so a range without them passes with any number.
  if (!low.empty() && !(integerBits >= 1 && integerBits <= 1024))
    refuse("is held for " + std::to_string(integerBits) + " integer bits");
}

// The order is count, then low and high for each input, then bits and source. load reads in
// exactly this order, so the two must change together.
void HeldInputRange::save(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(low.size()));
  for (size_t i = 0; i < low.size(); ++i) {
    BinIoUtils::writeDoubleVector(out, low[i]);
    BinIoUtils::writeDoubleVector(out, high[i]);
  }
  BinIoUtils::writeInt32(out, integerBits);
  BinIoUtils::writeString(out, source);
}

void HeldInputRange::load(std::istream& in)
{
  HeldInputRange read;
  const int32_t count = BinIoUtils::readInt32Checked(in, 0, MAX_INPUTS);
  for (int32_t i = 0; i < count; ++i) {
    read.low.push_back(BinIoUtils::readDoubleVector(in, MAX_ELEMENTS));
    read.high.push_back(BinIoUtils::readDoubleVector(in, MAX_ELEMENTS));
  }
  read.integerBits = BinIoUtils::readInt32(in);
  read.source = BinIoUtils::readString(in, MAX_TEXT_LENGTH);
  BinIoUtils::checkStream(in, "HeldInputRange::load");
  read.validate("HeldInputRange::load");
  *this = std::move(read);
}

void HeldInputRange::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  // No keys are written for an empty range, and fromJson takes a missing count as an empty range.
  if (empty())
    return;
  jw.setDimImt(prefix + "count", static_cast<int>(std::max(low.size(), high.size())));
  for (size_t i = 0; i < std::max(low.size(), high.size()); ++i) {
    const std::string key = prefix + std::to_string(i) + ".";
    if (i < low.size())
      jw.setString(key + "low", heldVectorText(low[i]));
    if (i < high.size())
      jw.setString(key + "high", heldVectorText(high[i]));
  }
  jw.setInt(prefix + "bits", integerBits);
  jw.setString(prefix + "source", source);
}

void HeldInputRange::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  HeldInputRange read;
  // Without a count the default-built range is committed, so old contents do not survive.
  if (jw.doesKeyExist(prefix + "count")) {
    const int count = jw.getDimInt(prefix + "count");
    if (count > MAX_INPUTS)
      throw std::runtime_error("The held input range has " + std::to_string(count) +
                               " inputs, more than " + std::to_string(MAX_INPUTS));
    for (int i = 0; i < count; ++i) {
      const std::string key = prefix + std::to_string(i) + ".";
      read.low.push_back(heldVectorOf(jw.getString(key + "low"), key + "low"));
      read.high.push_back(heldVectorOf(jw.getString(key + "high"), key + "high"));
    }
    read.integerBits = jw.getInt(prefix + "bits");
    read.source = jw.getString(prefix + "source");
    read.validate("HeProfile::fromString");
  }
  *this = std::move(read);
}

} // namespace norvanta
