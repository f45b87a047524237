#pragma once

#include "norvanta/ai/BootstrapRangeReport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta {

class HeConfigRequirement;
class HeContext;
class TensorCircuit;

/// What an encrypted network's plan knows of the values its bootstraps take. From the
/// plain network's recorded ranges (the largest magnitude of each layer's outputs on a
/// sample batch) it sets the circuit's scale factors so that every layer whose scale
/// the plan may choose holds values of magnitude at most 1 under encryption (the
/// weights absorb the factors, the outputs are divided back at decryption, no chain
/// index is spent), and it keeps, per node, the magnitude of its encrypted values, the
/// bootstraps the node makes and the sensitivity of the network's outputs to the node's
/// values (recorded on the same batch). From these it judges a backend's bootstrap:
/// which layers leave the range it keeps, and how far the errors it leaves, and each
/// layer's rounding, can move the outputs.
///
/// The circuit's nodes are addressed by index; the plan holds no pointer into it.
class BootstrapRangePlan
{
public:
  /// The magnitude the plan scales values to.
  static constexpr double TARGET_MAGNITUDE = 1.0;

  /// Reads the plain network's recorded ranges and sensitivities (by plain node index;
  /// empty for none) onto the circuit's nodes through their plain counterparts; a node
  /// without one that only moves or reshapes its inputs takes theirs.
  void readRanges(const TensorCircuit& circuit, const std::vector<double>& plainRanges,
                  const std::vector<double>& plainSensitivities);

  bool hasRanges() const { return rangesRecorded; }

  /// The first node (by name) whose kind the plan cannot scale, or empty when it can
  /// scale them all.
  std::string unscalableNode(const TensorCircuit& circuit) const;

  /// Sets the scale factors, in topological order: the input and every layer whose
  /// output scale is its own to choose (fully connected, matrix product, convolution,
  /// an unnormalised polynomial) get TARGET_MAGNITUDE over their range; the others
  /// follow their inputs. Only with ranges and when unscalableNode is empty.
  void scale(TensorCircuit& circuit);

  /// Records the bootstraps per node index of the circuit's planning run.
  void recordBootstraps(const std::vector<int64_t>& bootstrapsPerNode);

  /// Records the final scale factors, once the scale handling has settled them.
  void recordScales(const TensorCircuit& circuit);

  /// The judgement against `backend`'s bootstrap under `req`: the layers it bootstraps
  /// beyond the range kept, and the precision of the outputs: the bootstrap's error at
  /// the magnitudes entering it (on the inputs and the output of a node that
  /// bootstraps, since where in the node is not recorded) and each computing layer's
  /// rounding (a few units of the requirement's last fractional bit), each in the
  /// plain values' units and times the sensitivity of the outputs to it.
  BootstrapRangeReport describe(const HeContext& backend, const HeConfigRequirement& req) const;

private:
  struct Node
  {
    std::string name;
    int type = -1;
    std::vector<int> inputs;
    /// The largest magnitude of the node's plain outputs; negative when unknown.
    double range = -1;
    /// The sensitivity of the network's outputs to the node's; negative when unknown.
    double sensitivity = -1;
    double outputScale = 1;
    std::vector<double> inputScales;
    int64_t bootstraps = 0;
    /// Whether the node only moves values (no rounding of its own).
    bool movesOnly = false;
  };

  std::vector<Node> nodes;
  std::vector<int> order;
  bool rangesRecorded = false;
  std::string unscalable;
};

} // namespace norvanta
