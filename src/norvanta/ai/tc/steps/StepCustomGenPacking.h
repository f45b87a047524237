#pragma once

#include "norvanta/ai/tc/steps/StepPacking.h"

namespace norvanta {

/// The packing of token-generation models: as StepPacking, with the argmax compressed
/// to its valid slots and viewed two-dimensionally, and its result viewed again in the
/// compressed layout for its first consumer.
class StepCustomGenPacking : public StepPacking
{
public:
  explicit StepCustomGenPacking(TensorCircuit& circuit) : StepPacking(circuit) {}
  ~StepCustomGenPacking() override;

  void configMatMulUnaryNode(MatMulUnaryNode& node) override;
  /// Surrounds an argmax with its repacking nodes; other functions are left alone.
  /// @throws assert_error "compressedShape.getNumDims() == 3"; std::out_of_range for an
  ///         argmax without consumers (after the two nodes in front were added).
  void configPolyApproxNode(PolyApproxNode& node) override;
};

} // namespace norvanta
