#pragma once

#include "norvanta/ai/HeModel.h"
#include "norvanta/math/tiletensor/TTShape.h"

#include <cstdint>
#include <map>
#include <memory>

namespace norvanta {

/// The encrypted form of AmlPlain: the transfer graph and the parameters are plain, the
/// risks encrypted. Training sums the encrypted risk vectors of the batches; the end of
/// training propagates them, each iteration multiplying the vector by plaintext blocks
/// of the decay diagonal and of the normalised transfer matrix, built and encoded one
/// block of destinations at a time so that plain memory stays O(T N). The vector turns
/// from a row (accounts along dimension 1) into a column in every even iteration and
/// back in every odd one. The model has no prediction.
class Aml : public HeModel
{
public:
  using Transactions = std::map<int32_t, std::map<int32_t, int32_t>>;

  /// An empty model bound to no HE context, with the same initial values.
  Aml() = default;
  explicit Aml(const HeContext& he);
  ~Aml() override;

  /// w: 2 to the integer part of log2(n) / 2; n < 0 means the context's slot count.
  int squareRootNumSlotsFloor(int numSlots = -1) const;
  /// h = n / w.
  int squareRootNumSlotsCeil(int numSlots = -1) const;
  bool isFitted() const { return allRisks != nullptr; }
  std::string getClassNameImpl() const override { return "Aml"; }

  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  void init(const PlainModel& plain, const HeProfile& profile, const PlainInputs& inputs) override;
  /// Adds the batch's risk vector to the collected ones.
  void fitImpl(const CInputs& inputs, std::shared_ptr<TrainingSetMetadata> metadata) override;
  /// Runs the propagation on the collected risks in place.
  /// @throws std::runtime_error before any batch when there are iterations to run.
  void fitEnd() override;
  /// @throws std::runtime_error "Aml::predictImpl - predict is not supported."
  CInputs predictImpl(const CInputs& inputs) const override;
  /// The collected risks' chain index and tile count; empty before any batch.
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// A fitted AmlPlain with the decrypted risks.
  /// @throws std::runtime_error before any batch.
  std::shared_ptr<PlainModel> decryptDecode() const override;
  /// @throws std::runtime_error before any batch.
  EncryptedData getEncryptedInternals() const override;
  /// @throws std::invalid_argument "Aml::getPlainModelFromDecodedInternals - decoded
  ///         internals are invalid." for other than one tensor.
  std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(
      const std::vector<std::shared_ptr<const DoubleTensor>>& internals) const override;
  /// A new AmlPlain at its defaults, carrying none of this model's data.
  std::shared_ptr<PlainModel> getPlainModel() const override;

  double getDelta() const { return delta; }
  int getIterations() const { return iterations; }
  int getNumAccounts() const { return numAccounts; }
  const Transactions& getTransactions() const { return transactions; }
  const std::shared_ptr<CTileTensor>& getAllRisks() const { return allRisks; }

protected:
  void saveImpl(std::ostream& out) const override;
  /// Counts are bounded by numAccounts and every transfer is re-validated before it is
  /// kept; a refused form leaves the model as it was.
  void loadImpl(std::istream& in) override;

private:
  void buildShapes(int numSlots);
  void requireRisks(const std::string& operation) const;

  double delta = 0.5;
  int32_t iterations = 1;
  int32_t numAccounts = 0;
  Transactions transactions;
  std::shared_ptr<CTileTensor> allRisks;
  TTShape inputShape;
  TTShape evenMatrixShape;
  TTShape oddMatrixShape;
  TTShape evenChunkShape;
  TTShape oddChunkShape;
};

} // namespace norvanta
