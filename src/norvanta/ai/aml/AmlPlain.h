#pragma once

#include "norvanta/ai/PlainModel.h"
#include "norvanta/math/DoubleTensor.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norvanta {

/// Money-laundering risk propagation over a graph of transfers between accounts
/// 0 .. numAccounts - 1. Each iteration keeps (1 - delta) of every account's risk and
/// adds delta times the amount-weighted average risk of the accounts that sent money
/// to it. The model only trains; its result is the propagated risk vector, shaped
/// [N, 1, 1] after an odd number of iterations and [1, N, 1] otherwise, as the
/// encrypted model's decrypted result is.
class AmlPlain : public PlainModel
{
public:
  /// Source account to destination account to amount; one amount per pair.
  using Transactions = std::map<int32_t, std::map<int32_t, int32_t>>;

  AmlPlain() = default;
  ~AmlPlain() override;

  /// Reads the (source, destination, amount) rows of a CSV stream into transactions;
  /// a later row of the same pair replaces the earlier amount.
  /// @throws std::invalid_argument for other than 3 columns, and for a row whose
  ///         values are not finite int32 values or fail validateTransactionData (rows
  ///         read before it stay).
  void readTransactions(std::istream& in);
  /// @throws std::invalid_argument "AmlPlain::readTransactions - invalid transaction
  ///         data. Source account ID: <s>. Destination account ID: <d>. Amount: <a>"
  ///         unless both accounts lie in [0, numAccounts) and the amount is >= 0.
  static void validateTransactionData(int32_t numAccounts, int32_t source, int32_t destination, int32_t amount);

  /// The input summed over its batch dimension: shape [1, N, 1].
  /// @throws assert_error "inputs.size() == 1", "allRisks.getShape().at(1) == numAccounts".
  Inputs preprocess(const Inputs& inputs) const;

  /// @throws assert_error "isFitMode()" outside fit mode.
  std::vector<PlainShape> getInputsPlainTensorMetadata() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "AmlPlain"; }
  /// Compares the other model's risks with these, absolute differences within eps.
  /// @throws std::bad_cast for another family; the errors of DoubleTensor::assertEquals.
  void compareWeights(const PlainModel& other, bool verbose, double eps) const override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  double delta = 0.5;
  int32_t iterations = 1;
  int32_t numAccounts = 0;
  Transactions transactions;
  DoubleTensor risks;

protected:
  /// @throws std::invalid_argument for delta outside [0, 1], numAccounts below 1, more
  ///         than one file, a file other than ".csv"; the errors of readTransactions.
  void doInit(const PlainModelHyperParams& hyperParams, const Streams& streams,
              const std::vector<std::string>& files) override;
  /// @throws std::runtime_error "AmlPlain::predictImpl - predict is not supported."
  Outputs predictImpl(const Inputs& inputs) const override;
  void fitImpl(const Inputs& inputs) override;
};

} // namespace norvanta
