/*
 * Finds how large the values inside the network get and which samples take them out of range. Each
 * query runs its own forward pass that keeps all layer outputs and leaves the records alone.
 * recordValueRanges merges a batch into the records: the range of each input element, the largest
 * magnitude at each layer and the sensitivities, so repeated calls widen them. getValueBounds
 * widens the recorded input ranges and carries them through the layers, and falls back on the
 * recorded magnitudes when a layer states no bound.
 */
#include "norvanta/ai/nn/NeuralNetPlain.h"
#include "norvanta/ai/HeldInputRange.h"
#include "norvanta/ai/tc/TcNode.h"
#include "norvanta/ai/tc/nodes/AveragePoolingNode.h"
#include "norvanta/ai/tc/nodes/ConvolutionNode.h"
#include "norvanta/ai/tc/nodes/ShapeOnlyNode.h"
#include "norvanta/ai/tc/steps/TcBoundValues.h"
#include "norvanta/ai/tc/steps/TcComputeForwardPlain.h"
#include "norvanta/base/CallNames.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>

namespace norvanta {

std::vector<int> NeuralNetPlain::samplesOutsideActivationRanges(const Inputs& inputs) const
{
  const Inputs shaped = validatedInputs(inputs);
  std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
  // The flag keeps every layer's output. Otherwise an output would move into its last reader and
  // be gone when the nodes are checked below.
  TcComputeForwardPlain(outputs, true).apply(tensorCircuit, shaped);
  // A sample may leave the range at several layers. The set lists it once and gives the result in
  // ascending order.
  std::set<int> samples;
  for (int index : tensorCircuit.getTopologicalOrder())
    for (int s : tensorCircuit.getNode(index).samplesOutsideInputRange(outputs))
      samples.insert(s);
  return {samples.begin(), samples.end()};
}

std::vector<std::pair<std::string, SamplesOutsideRange>>
NeuralNetPlain::layersOutsideRange(const Inputs& inputs, double bound) const
{
  // Zero, negative, infinite and NaN bounds all fail this test.
  if (!(std::isfinite(bound) && bound > 0))
    throw std::invalid_argument(callName("NeuralNetPlain::layersOutsideRange") +
                                ": the bound must be positive and finite, while it is " +
                                std::to_string(bound));
  const Inputs shaped = validatedInputs(inputs);
  std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
  TcComputeForwardPlain(outputs, true).apply(tensorCircuit, shaped);
  std::vector<std::pair<std::string, SamplesOutsideRange>> res;
  // Layers appear in topological order, and those that no sample takes past the bound are left
  // out.
  for (int index : tensorCircuit.getTopologicalOrder()) {
    SamplesOutsideRange outside = SamplesOutsideRange::find(outputs.at(index), bound);
    if (!outside.empty())
      res.emplace_back(tensorCircuit.getNode(index).getTypeAndNameAsString(), std::move(outside));
  }
  return res;
}

namespace {

// The largest, over the first dimension (the batch), of the sum of magnitudes of the
// rest; the sum of all when the tensor has no batch of `batch` samples. Storage is
// column-major: sample b's elements lie at b, b + batch, b + 2 batch, ...
double largestSampleL1(const DoubleTensor& g, int batch)
{
  const std::vector<int> shape = g.getShape();
  // At least one sum is kept, so max_element has something to point at even for a batch of 0. A
  // tensor without elements gives 0.
  std::vector<double> sums(static_cast<size_t>(std::max(batch, 1)), 0.0);
  // Take shape [2, 3] stored as 1, -2, 3, 4, -5, 6. With batch 2 the even positions are sample 0,
  // with sum 1 + 3 + 5 = 9, and the odd ones are sample 1, with 2 + 4 + 6 = 12, so the result is
  // 12.
  const bool batched = !shape.empty() && shape[0] == batch && batch > 0;
  for (int k = 0; k < g.size(); ++k)
    sums[batched ? static_cast<size_t>(k % batch) : 0] += std::abs(g.at(k));
  return *std::max_element(sums.begin(), sums.end());
}

// The 4-D order that puts [rows, columns, channels, batch] of a 2-D sliding node's
// tensors first, and its inverse.
std::vector<int> slidingOrder(bool channelsLast)
{
  // Entry i names the old dimension that moves to position i. Channels-last tensors are [batch,
  // rows, columns, channels], the others [batch, channels, rows, columns].
  return channelsLast ? std::vector<int>{1, 2, 3, 0} : std::vector<int>{2, 3, 1, 0};
}

std::vector<int> inverseOrder(const std::vector<int>& order)
{
  std::vector<int> inv(order.size());
  // For {2, 3, 1, 0} this gives {3, 2, 0, 1}: the batch, moved to position 3, returns to the
  // front.
  for (size_t i = 0; i < order.size(); ++i)
    inv[static_cast<size_t>(order[i])] = static_cast<int>(i);
  return inv;
}

// The gradient by the input of a 2-D window node (an average pooling, or a convolution
// with `filters` [rows, columns, channels, filters] over all channels), from the
// gradient by its output: the transposed window sum.
DoubleTensor slidingVjp(const Sliding2DNode& node, const DoubleTensor& outGrad,
                        const DoubleTensor& input, const DoubleTensor* filters)
{
  const std::vector<int> order = slidingOrder(node.isChannelsLast());
  DoubleTensor g = outGrad;
  g.reorderDims(order);
  DoubleTensor in = input;
  in.reorderDims(order);
  DoubleTensor res(in.getShape());
  // The loops below only add to the elements, so each has to start from 0.
  for (int k = 0; k < res.size(); ++k)
    res.at(k) = 0;
  const int rows = in.getDimSize(0), cols = in.getDimSize(1), channels = in.getDimSize(2);
  const int outRows = g.getDimSize(0), outCols = g.getDimSize(1), outChannels = g.getDimSize(2);
  const int batch = g.getDimSize(3);
  const int fRows = node.getFilterRows(), fCols = node.getFilterCols();
  const int up = node.getPadding().up, left = node.getPadding().left;
  // Average pooling acts like a filter with equal weights: a 2 x 2 window gives each cell 0.25.
  // The divisor is the full window size, also where part of the window lies on padding.
  const double average = filters == nullptr ? 1.0 / (fRows * fCols) : 1.0;
  for (int b = 0; b < batch; ++b)
    for (int o = 0; o < outChannels; ++o)
      for (int i = 0; i < outRows; ++i)
        for (int j = 0; j < outCols; ++j) {
          const double v = g.at(i, j, o, b);
          // A zero gradient adds nothing, so the whole window can be skipped.
          if (v == 0)
            continue;
          for (int r = 0; r < fRows; ++r) {
            // The input row that window row r reads for output row i. With stride 2 and padding 1
            // above, output row 0 starts at row -1, which is padding and has no input element to
            // receive a gradient, while r = 1 lands on row 0.
            const int y = i * node.getStrideRows() + r - up;
            if (y < 0 || y >= rows)
              continue;
            for (int c = 0; c < fCols; ++c) {
              const int x = j * node.getStrideCols() + c - left;
              if (x < 0 || x >= cols)
                continue;
              // Pooling keeps channels apart, so output channel o feeds only input channel o. A
              // convolution output has read every input channel and spreads its gradient over all
              // of them.
              if (filters == nullptr)
                res.at(y, x, o, b) += v * average;
              else
                for (int ch = 0; ch < channels; ++ch)
                  res.at(y, x, ch, b) += v * filters->at(r, c, ch, o);
            }
          }
        }
  res.reorderDims(inverseOrder(order));
  return res;
}

// The gradient by the input of a node whose own backward pass is missing but which is
// linear in its single input: a reshape, an average pooling, a convolution over all
// channels. Empty for other nodes.
std::optional<DoubleTensor> linearVjp(const TcNode& node, const DoubleTensor& outGrad,
                                      const DoubleTensor& input)
{
  if (const auto* pool = node.as<AveragePoolingNode>())
    return slidingVjp(*pool, outGrad, input, nullptr);
  if (const auto* conv = node.as<ConvolutionNode>()) {
    // Grouped convolutions, and those without plain weights, are left to the node's own backward
    // pass, since the window sum above assumes filters over all channels.
    if (conv->hasMultiGroups() || conv->getPlainWeights().empty())
      return std::nullopt;
    // Only the filters matter here: a bias is a constant added to the output and drops out of the
    // gradient by the input.
    return slidingVjp(*conv, outGrad, input, &conv->getPlainWeights().at(0));
  }
  if (dynamic_cast<const ShapeOnlyNode*>(&node) != nullptr || node.getType() == RESHAPE_NODE) {
    // Which reshape the node makes, row-major or in storage order, is read off its
    // forward pass.
    const DoubleTensor out = node.tcComputeForwardPlain({input});
    for (bool storageOrder : {false, true}) {
      DoubleTensor same = input;
      same.reshape(out.getShape(), false, storageOrder);
      bool equal = true;
      for (int k = 0; k < out.size() && equal; ++k)
        equal = same.at(k) == out.at(k);
      if (equal) {
        // A reshape only moves elements, so the gradient returns by the same element order, into
        // the input's shape.
        DoubleTensor res = outGrad;
        res.reshape(input.getShape(), false, storageOrder);
        return res;
      }
    }
  }
  return std::nullopt;
}

// Each output element of a sample costs a full backward pass, so this caps the work of one call.
constexpr int MAX_OUTPUTS_FOR_SENSITIVITIES = 256;

} // namespace

// Gives, for each node, the largest L1 norm of the gradient of one output element by that node's
// values, over all output elements and samples. To first order, a change of at most d in each
// value of the node moves an output by at most d times this number. If it cannot be found, every
// entry is -1.
std::vector<double> NeuralNetPlain::computeSensitivities(const std::vector<DoubleTensor>& outputs) const
{
  const int numNodes = tensorCircuit.getNumNodes();
  const std::vector<double> unknown(static_cast<size_t>(numNodes), -1.0);
  std::vector<int> order = tensorCircuit.getTopologicalOrder();
  const int last = order.back();
  const DoubleTensor& y = outputs.at(static_cast<size_t>(last));
  const int batch = y.order() > 0 ? y.getDimSize(0) : 1;
  // An output of shape [8, 10] has 80 / 8 = 10 elements per sample and so takes 10 backward
  // passes.
  const int perSample = batch > 0 ? y.size() / batch : 0;
  if (perSample <= 0 || perSample > MAX_OUTPUTS_FOR_SENSITIVITIES)
    return unknown;
  std::reverse(order.begin(), order.end());
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  // The backward passes add to the weights' gradients: they run on a copy.
  TensorCircuit scratch = tensorCircuit;
  scratch.copyPlainWeights(tensorCircuit);
  std::vector<double> res(static_cast<size_t>(numNodes), 0.0);
  try {
    for (int o = 0; o < perSample; ++o) {
      std::vector<DoubleTensor> gradients(static_cast<size_t>(numNodes));
      std::vector<bool> reached(static_cast<size_t>(numNodes), false);
      // Output o of every sample: in column-major storage, elements o * batch to
      // o * batch + batch - 1.
      DoubleTensor seed = y;
      // With batch 2 and o = 1 the ones are at k = 2 and 3. One pass thus serves every sample at
      // once, and largestSampleL1 separates them again.
      for (int k = 0; k < seed.size(); ++k)
        seed.at(k) = k / batch == o ? 1.0 : 0.0;
      gradients.at(static_cast<size_t>(last)) = std::move(seed);
      reached.at(static_cast<size_t>(last)) = true;
      for (int g : order) {
        // A node from which no path leads to the output has received no gradient, and its
        // sensitivity stays 0.
        if (!reached.at(static_cast<size_t>(g)))
          continue;
        // Taken when the node's turn comes, since by then all its readers have added their share.
        // The maximum is kept across the passes for the different outputs.
        res.at(static_cast<size_t>(g)) =
            std::max(res.at(static_cast<size_t>(g)),
                     largestSampleL1(gradients.at(static_cast<size_t>(g)), batch));
        if (g == inputIndex)
          continue;
        const TcNode& node = scratch.getNode(g);
        std::vector<DoubleTensor> nodeInputs;
        for (const TcNode* in : node.getInputNodes())
          nodeInputs.push_back(outputs.at(static_cast<size_t>(in->getIndexId())));
        std::vector<DoubleTensor> inGradients;
        const DoubleTensor& outGrad = gradients.at(static_cast<size_t>(g));
        // Single-input nodes try the direct formula first. The others, and those it does not
        // cover, use their own backward pass, which may throw and so make the whole result
        // unknown.
        if (std::optional<DoubleTensor> linear =
                nodeInputs.size() == 1 ? linearVjp(node, outGrad, nodeInputs[0]) : std::nullopt)
          inGradients.push_back(std::move(*linear));
        else
          inGradients = node.tcComputeBackwardPlainWrapper(outGrad, nodeInputs);
        for (size_t j = 0; j < node.getInputNodes().size(); ++j) {
          const auto t = static_cast<size_t>(node.getInputNodes()[j]->getIndexId());
          if (!reached.at(t)) {
            gradients.at(t) = inGradients.at(j);
            reached.at(t) = true;
          } else {
            gradients.at(t).elementAdd(inGradients.at(j));
          }
        }
      }
    }
  } catch (const std::exception&) {
    // A layer without a backward pass: its network states no sensitivities.
    return unknown;
  }
  return res;
}

// All new values are worked out in local copies and moved into the members at the very end, so an
// exception on the way leaves the earlier records unchanged.
void NeuralNetPlain::recordValueRanges(const Inputs& inputs)
{
  const Inputs shaped = validatedInputs(inputs);
  std::vector<DoubleTensor> outputs(tensorCircuit.getNumNodes());
  TcComputeForwardPlain(outputs, true).apply(tensorCircuit, shaped);
  RecordedInputs seen = recordedInputs;
  const DoubleTensor& x = *shaped.at(0);
  const std::optional<int> batchDim = getInputsPlainTensorMetadata().at(0).getBatchDim();
  std::vector<int> sampleShape = x.getShape();
  // The batch dimension becomes 1, so that batches of different sizes share one record: [8, 3, 4]
  // with batch dimension 0 becomes [1, 3, 4], with 12 elements.
  if (batchDim && *batchDim >= 0 && *batchDim < static_cast<int>(sampleShape.size()))
    sampleShape[static_cast<size_t>(*batchDim)] = 1;
  int elements = 1;
  for (int size : sampleShape)
    elements *= size;
  // With another sample shape, the element positions no longer correspond, so the input ranges
  // start afresh.
  if (seen.sampleShape != sampleShape) {
    seen = RecordedInputs();
    seen.sampleShape = sampleShape;
  }
  // New entries start as an empty range, low at plus infinity and high at minus infinity, so the
  // first value sets both ends. On later calls the size is unchanged and the resize keeps what was
  // recorded.
  seen.low.resize(static_cast<size_t>(elements), HUGE_VAL);
  seen.high.resize(static_cast<size_t>(elements), -HUGE_VAL);
  HeldInputRange::forEachElement(x, batchDim, [&](int, int k, double v) {
    const auto e = static_cast<size_t>(k);
    // A NaN element holds no range: every bound through it is lost.
    seen.low[e] = std::isnan(v) ? -HUGE_VAL : std::min(seen.low[e], v);
    seen.high[e] = std::isnan(v) ? HUGE_VAL : std::max(seen.high[e], v);
  });
  // Nodes that no other node reads are the network's outputs; the input node is left out even if
  // nothing reads it.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    if (i != tensorCircuit.getInputNodeIndex() && tensorCircuit.getNode(i).getOutputNodes().empty())
      for (int k = 0; k < outputs[static_cast<size_t>(i)].size(); ++k) {
        const double v = outputs[static_cast<size_t>(i)].at(k);
        seen.outputLow = std::isnan(v) ? -HUGE_VAL : std::min(seen.outputLow, v);
        seen.outputHigh = std::isnan(v) ? HUGE_VAL : std::max(seen.outputHigh, v);
      }
  std::vector<double> ranges = valueRanges;
  ranges.resize(outputs.size(), 0.0);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const DoubleTensor& out = outputs[i];
    for (int k = 0; k < out.size(); ++k) {
      const double v = std::abs(out.at(k));
      // An infinite or NaN value sets the range to infinity, and the maximum keeps it there for
      // all later values and batches.
      ranges[i] = std::isfinite(v) ? std::max(ranges[i], v) : HUGE_VAL;
    }
  }
  const std::vector<double> found = computeSensitivities(outputs);
  std::vector<double> sensitivities = valueSensitivities;
  sensitivities.resize(outputs.size(), 0.0);
  // Unknown is lasting: 2 followed by 5 gives 5, but once either side is -1 the entry stays -1
  // until the records are cleared.
  for (size_t i = 0; i < outputs.size(); ++i)
    sensitivities[i] = found[i] < 0 || sensitivities[i] < 0 ? -1.0 : std::max(sensitivities[i], found[i]);
  valueRanges = std::move(ranges);
  valueSensitivities = std::move(sensitivities);
  recordedInputs = std::move(seen);
}

// Answers with the strongest statement it can support: bounds for all inputs within the widened
// ranges, else the magnitudes seen on the recorded rows, else the weights alone. The holds field
// tells which one the caller got.
std::optional<ModelValueBounds> NeuralNetPlain::getValueBounds(double growth) const
{
  if (!(growth >= 0 && std::isfinite(growth)))
    throw std::invalid_argument(getClassName() + ": the growth of the range recorded must be "
                                "0 or more and finite, not " + std::to_string(growth));
  // In fit mode the weights are still changing, so no bound is stated.
  if (!isInitialized() || isFitMode())
    return std::nullopt;
  ModelValueBounds res;
  // The largest weight magnitude counts in every kind of answer; the later steps can only raise
  // it.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i)
    for (const DoubleTensor& w : tensorCircuit.getNode(i).getPlainWeights())
      res.largest = std::max(res.largest, TcValueBounds::largestOf(w));
  const RecordedInputs& seen = recordedInputs;
  if (seen.low.empty()) {
    res.holds = ModelValueBounds::Holds::WEIGHTS_ONLY;
    res.why = "nothing was recorded (" + callName("recordValueRanges") + ")";
    return res;
  }
  res.recordedOutputs = std::make_pair(seen.outputLow, seen.outputHigh);
  double widest = 0;
  // The margin is scaled by the largest magnitude over all elements, not by each element's own, so
  // an element that was 0 in every recorded row gets room too.
  for (size_t k = 0; k < seen.low.size(); ++k)
    widest = std::max({widest, std::abs(seen.low[k]), std::abs(seen.high[k])});
  TcValueBounds input;
  input.low = DoubleTensor(seen.sampleShape);
  input.high = DoubleTensor(seen.sampleShape);
  std::vector<double> low(seen.low.size()), high(seen.high.size());
  for (size_t k = 0; k < low.size(); ++k) {
    // With range [-2, 1], widest 4 and growth 0.1 the margin is 0.4, which gives [-2.4, 1.4].
    low[k] = seen.low[k] - growth * widest;
    high[k] = seen.high[k] + growth * widest;
    // A sample's elements in storage order, its batch dimension of size 1 anywhere.
    input.low.at(static_cast<int>(k)) = low[k];
    input.high.at(static_cast<int>(k)) = high[k];
  }
  std::string why;
  try {
    const TcBoundValues::Result carried = TcBoundValues::apply(tensorCircuit, input);
    // These bounds are computed from the weights and cover any input within the widened ranges,
    // not just the rows recorded.
    if (carried.bounded) {
      res.holds = ModelValueBounds::Holds::INPUTS_IN_RANGE;
      res.largest = std::max(res.largest, carried.largest);
      res.outputLow = carried.outputLow;
      res.outputHigh = carried.outputHigh;
      res.source = "the range of each element of the inputs recorded, carried through the "
                   "layers with their weights";
      res.inputLow = {low};
      res.inputHigh = {high};
      return res;
    }
    // Kept as the reason reported with the weaker answer below; an exception from the bound
    // computation leads there as well.
    why = "its layer " + carried.unbounded + " states no bound of its values for them";
  } catch (const std::exception& e) {
    why = std::string("its layers' bounds could not be found: ") + e.what();
  }
  // The most the rows recorded gave, at every layer.
  res.holds = ModelValueBounds::Holds::ROWS_RECORDED;
  // Entries are the largest magnitudes seen per layer, with infinity where a value was not finite.
  for (double v : valueRanges)
    res.largest = std::max(res.largest, v);
  res.why = why;
  res.source = "the values of the sample batch recorded (" + callName("recordValueRanges") + ")";
  // Given as recorded, without the growth, since this answer says nothing about inputs beyond the
  // rows seen.
  res.inputLow = {seen.low};
  res.inputHigh = {seen.high};
  return res;
}

} // namespace norvanta
