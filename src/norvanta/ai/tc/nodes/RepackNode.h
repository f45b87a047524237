#pragma once

#include "norvanta/ai/tc/TcNodeKind.h"
#include "norvanta/ai/tc/nodes/AuxiliaryNode.h"

namespace norvanta {

/// Changes the tile layout of the tensor that flows between two nodes without changing
/// its values: by compression, complex packing, remapping (which may also change the
/// scale), reinterpretation of the tile shape, or merging of dimensions. The packing
/// steps insert it; in plain it passes its input through.
class RepackNode : public TcNodeKind<RepackNode, AuxiliaryNode, REPACK_NODE>
{
public:
  static const std::string REPACK_METHOD_MERGE_DIMS;
  static const std::string REPACK_METHOD_REMAP;
  static const std::string REPACK_METHOD_COMPRESS;
  static const std::string REPACK_METHOD_COMPRESS_VALID_SHAPE;
  static const std::string REPACK_METHOD_COMPRESS_COMPLEX;
  static const std::string REPACK_METHOD_REINTERPRET;
  static constexpr int64_t maxMethodLength = 10240;

  RepackNode() = default;
  RepackNode(const RepackNode&) = default;
  ~RepackNode() override;

  /// The base record, then method, inverse, dim1, dim2, targetMapping, targetShape and
  /// uncompressedShape.
  std::streamoff save(std::ostream& out) const override;
  /// @throws as TcNode::load; std::runtime_error on a short read, a method name above
  ///         10240 characters or a refused mapping or shape. The node is then unchanged.
  std::streamoff load(std::istream& in) override;
  /// Takes the input's layout description and applies the method's.
  /// @throws std::runtime_error "Repack method <m> does not support inverse" for an
  ///         inverse remap or reinterpretation, "Repack method <m> not supported yet"
  ///         for an unknown method; std::out_of_range without an input node.
  void stepInitHe() override;
  /// @throws std::runtime_error "Repack method <m> not supported yet"; the layout
  ///         operations' and matrix evaluator's errors; std::out_of_range without input.
  std::shared_ptr<const CTileTensor> forwardHe(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const override;

  std::shared_ptr<CTileTensor> forwardHeCompress(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  /// Rewrites this node's output mapping to the compressed layout's.
  std::shared_ptr<CTileTensor> forwardHeCompressValidShape(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  std::shared_ptr<CTileTensor> forwardHeCompressByComplexPacking(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;
  /// Brings the input to the target layout and to this node's output scale factor.
  std::shared_ptr<CTileTensor> forwardHeRemap(
      const std::vector<std::shared_ptr<const CTileTensor>>& inputs) const;

  const std::string& getMethod() const { return method; }
  void setMethod(const std::string& value) { method = value; }
  bool getInverse() const { return inverse; }
  void setInverse(bool value) { inverse = value; }
  int getDim1() const { return dim1; }
  void setDim1(int value) { dim1 = value; }
  int getDim2() const { return dim2; }
  void setDim2(int value) { dim2 = value; }
  const TensorDimensionMapping& getTargetMapping() const { return targetMapping; }
  void setTargetMapping(const TensorDimensionMapping& m) { targetMapping = m; }
  const TTShape& getTargetShape() const { return targetShape; }
  void setTargetShape(const TTShape& s) { targetShape = s; }
  const TTShape& getUncompressedShape() const { return uncompressedShape; }
  void setUncompressedShape(const TTShape& s) { uncompressedShape = s; }

private:
  /// Whether a remap is the transposition of square-matrix tiles.
  bool isTransposition(const CTileTensor& input, double ratio) const;
  [[noreturn]] void refuseMethod() const;

  std::string method;
  bool inverse = false;
  int32_t dim1 = 0;
  int32_t dim2 = 0;
  TensorDimensionMapping targetMapping;
  TTShape targetShape;
  TTShape uncompressedShape;
};

} // namespace norvanta
