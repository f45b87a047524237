#pragma once

#include <utility>
#include <vector>

namespace norvanta {

class TensorCircuit;

/// Makes the scales of a packed circuit agree: on every edge the producer's output
/// scale equals the consumer's recorded input scale (and per-feature scales agree), and
/// the two inputs of every non-multiplicative two-input node carry one scale where the
/// dependency analysis says that lowering one input leaves the other alone. Scales are
/// only ever lowered, to the smaller of two. The constructor does the whole work.
///
/// Where a scale is read from follows the developer flag "newScaleHandleAlgorithm":
/// false, the consumer's own record of its input; true, the producer's output.
class StepScaleHandling
{
public:
  /// Runs the pass.
  /// @throws std::runtime_error "Scale handling could not make the input scales of node
  ///         <node> equal: <a> and <b>" when lowering an input did not make the two
  ///         inputs equal (the walk would otherwise never end); assert_error
  ///         "inputsScales.size() == 2" for more than two inputs (checked before any
  ///         scale changes) and "inPerFeatureScales == outPerFeatureScales" for unequal
  ///         per-feature lists on an edge; std::out_of_range for a node with fewer
  ///         recorded input scales than inputs; the flags' JSON type errors.
  explicit StepScaleHandling(TensorCircuit& circuit);
  StepScaleHandling(const StepScaleHandling&) = delete;
  StepScaleHandling& operator=(const StepScaleHandling&) = delete;
  ~StepScaleHandling();

  /// Sweeps the edges until a sweep changes nothing that it reads.
  void makeNeighborsScalesEqual();
  /// Lowers one input of each two-input node to the other's scale where allowed.
  void makeMultipleInputsScalesEqual();
  /// One line: the node's input scale factors and output scale factor.
  void printScales(int node) const;

private:
  bool verbose() const;

  TensorCircuit& circuit;
  std::vector<std::pair<bool, bool>> safeToChange;
};

} // namespace norvanta
