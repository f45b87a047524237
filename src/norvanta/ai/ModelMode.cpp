/*
 * Describes how a model's inputs are packed into tiles, as a plain value that can be written to
 * and read from a binary stream and asked about its batch and degenerate dimensions. The stream
 * carries no field names or header, so save and load depend on the same field order. Questions
 * about the batch dimensions go through one consistency check first, which means a mode filled in
 * or loaded with an outputs batch dimension alone is refused when it is queried, not earlier.
 */
#include "norvanta/ai/ModelMode.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/BinIoUtils.h"

#include <algorithm>
#include <istream>
#include <ostream>

namespace norvanta {

namespace {

// Bounds of the saved form, checked before anything is allocated.
constexpr int64_t MAX_NAME_LENGTH = 10240;
constexpr int32_t MAX_DEGENERATE_DIMS = 100000;

} // namespace

const std::string ModelMode::TRANSFORMER_MODE = "transformer_3d";
const std::string ModelMode::CUSTOM_GENERATION_MODE = "custom_generation_3d";

// Compares the whole name exactly, so "transformer" without its suffix is not of the family.
bool ModelMode::isTransformerFamily(const std::string& name)
{
  return name == TRANSFORMER_MODE || name == CUSTOM_GENERATION_MODE;
}
const int ModelMode::TRANSFORMER_ORDER = 3;
const int ModelMode::CUSTOM_GENERATION_ORDER = 3;

ModelMode::~ModelMode() = default;

std::streamoff ModelMode::save(std::ostream& out) const
{
  // The byte count is the difference of two stream positions, so the mode may be written in the
  // middle of a larger saved form.
  const std::streampos start = out.tellp();
  // This order is the saved format and differs from the order of the fields in the class. A change
  // here needs the same change in load, or later fields are read from the wrong bytes.
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeDimInt(out, tileDims);
  BinIoUtils::writeDimInt(out, minNumSlots);
  BinIoUtils::writeDimIntVector(out, degenerateDims);
  BinIoUtils::writeOptionalDimInt(out, inputsBatchDim);
  BinIoUtils::writeOptionalDimInt(out, outputsBatchDim);
  BinIoUtils::checkStream(out, "ModelMode::save");
  return out.tellp() - start;
}

std::streamoff ModelMode::load(std::istream& in)
{
  const std::streampos start = in.tellg();
  // Read into a fresh mode: a refused stream leaves this one as it was, and an absent
  // batch dimension in the stream is absent in the result.
  ModelMode loaded;
  loaded.name = BinIoUtils::readString(in, MAX_NAME_LENGTH);
  loaded.tileDims = BinIoUtils::readDimInt(in);
  loaded.minNumSlots = BinIoUtils::readDimInt(in);
  loaded.degenerateDims = BinIoUtils::readDimIntVector(in, MAX_DEGENERATE_DIMS);
  loaded.inputsBatchDim = BinIoUtils::readOptionalDimInt(in);
  loaded.outputsBatchDim = BinIoUtils::readOptionalDimInt(in);
  // The stream is checked before the assignment below, so a failed read throws while this mode
  // still holds its old values.
  BinIoUtils::checkStream(in, "ModelMode::load");
  *this = std::move(loaded);
  return in.tellg() - start;
}

void ModelMode::assertBatchDimsConsistent() const
{
  always_assert(!(outputsBatchDim.has_value() && !inputsBatchDim.has_value()));
}

bool ModelMode::hasInputsBatchDim() const
{
  assertBatchDimsConsistent();
  return inputsBatchDim.has_value();
}

std::string ModelMode::batchDimMismatch(const std::optional<int>& plainBatchDim,
                                        const std::optional<int>& fixedBatchSize) const
{
  // The two conditions cover the two ways to disagree; equal presence falls through to the empty
  // string.
  if (hasInputsBatchDim() && !plainBatchDim.has_value())
    return "mode " + name +
           " has a batch dimension, while the plain model's inputs have none";
  // An absent fixed size compares unequal to 1, so a batch of unknown size is refused like one of
  // 32, and a fixed size of 1 passes.
  if (!hasInputsBatchDim() && plainBatchDim.has_value() && fixedBatchSize != 1)
    return "mode " + name + " has no batch dimension, while the plain model's inputs have one " +
           (fixedBatchSize.has_value() ? "of fixed size " + std::to_string(*fixedBatchSize)
                                       : std::string("of no fixed size")) +
           " (a mode without one takes a fixed batch size of 1 only)";
  return "";
}

bool ModelMode::hasOutputsBatchDim() const
{
  assertBatchDimsConsistent();
  return outputsBatchDim.has_value();
}

bool ModelMode::isInputsBatchDim(int dim) const
{
  // The left operand must come first: it runs the consistency check and keeps an absent dimension
  // from being dereferenced.
  return hasInputsBatchDim() && *inputsBatchDim == dim;
}

bool ModelMode::isDimDegenerate(int dim) const
{
  always_assert(dim < tileDims);
  return std::find(degenerateDims.begin(), degenerateDims.end(), dim) != degenerateDims.end();
}

bool ModelMode::hasNonDegenerateInputsBatchDim() const
{
  return hasInputsBatchDim() && !isDimDegenerate(*inputsBatchDim);
}

} // namespace norvanta
