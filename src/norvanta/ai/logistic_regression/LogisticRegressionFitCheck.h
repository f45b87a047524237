#pragma once

#include "norvanta/ai/SamplesOutsideRange.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/LRTypes.h"

#include <iosfwd>
#include <string>
#include <vector>

namespace norvanta {

/// The gradient-descent fit of an encrypted logistic regression, run in the clear on
/// the samples that a client encrypts for it, before they are encrypted: the client's
/// encoder alone sees them. A ciphertext holds values up to the context's integer bits,
/// and a value past them wraps around without a word, so that a fit at too large a
/// learning rate hands back weights of a few thousand that look trained. The steps are
/// the plain fit's (the same margins, activation and gradient, at the same learning
/// rate), with the encrypted sign's (1 + sign) / 2 in place of the plain sign, and each
/// step notes the largest value that the encrypted step computes: the products and sums
/// of the margins, the activation's powers and partial sums, the errors, the gradients'
/// sums and the new weights.
class LogisticRegressionFitCheck
{
public:
  /// What the encrypted model's fit starts from and runs with.
  struct Settings
  {
    LRActivationType activation = LR_NO_ACTIVATION;
    /// The model negates its margins before the activation.
    bool negateMargins = false;
    double learningRate = 0;
    int epochs = 1;
    /// Batches (steps) an epoch.
    int iterations = 1;
    std::vector<double> weights;
    double bias = 0;

    void save(std::ostream& out) const;
    /// @throws std::runtime_error for an activation outside the enumeration, a learning
    ///         rate that is not finite and positive, counts below 1, a weight count above
    ///         maxWeights, a weight or bias that is not finite, a short read.
    static Settings load(std::istream& in, uint64_t maxWeights);
  };

  /// One step as it will run: the margins that leave the activation's range and the
  /// largest value it computes.
  struct Step
  {
    int epoch = 0;
    int step = 0;
    int firstSample = 0;
    SamplesOutsideRange outside;
    double largestValue = 0;
    /// What reaches largestValue, in words.
    std::string largestWhat;
  };

  /// @param x the samples [N, n] and y the labels [N, 1], in the order of the fit.
  /// @param batchSize the samples a batch (the encoder's division of x and y).
  /// @param valueBound the largest magnitude that the ciphertexts hold.
  /// @param sumsBeforeScaling whether the gradients' sums over the batch are taken
  ///        before they are scaled by 2 lr / N, as with automatic bootstrapping.
  LogisticRegressionFitCheck(Settings settings, const DoubleTensor& x, const DoubleTensor& y,
                             int batchSize, double valueBound, bool sumsBeforeScaling);

  /// The fit's steps at `learningRate`, up to and including the first whose values pass
  /// the bound (a later one would start from wrapped values).
  std::vector<Step> run(double learningRate) const;

  /// Whether every value of the fit at `learningRate` stays within the bound, and, with
  /// `marginsToo`, every margin within the activation's range too.
  bool holds(double learningRate, bool marginsToo) const;

  /// The largest learning rate up to the settings' at which the fit holds (as holds),
  /// rounded down to two significant digits where that still holds; 0 when none does
  /// (the starting weights alone pass the bound).
  double largestRateThatHolds(bool marginsToo) const;

  /// Warns (PRECISION) of each step whose margins leave the activation's range, as the
  /// plain fit does, naming the learning rate that keeps them within; nothing when the
  /// samples are not one epoch's batches.
  /// @throws std::invalid_argument, before anything is encrypted, when a value of the
  ///         fit would pass the bound, naming the step, the value, the bound and the
  ///         largest learning rate that holds, or when a sample or label is NaN or
  ///         infinite, naming it; `call` names the call refused.
  void check(const std::string& call) const;

  /// The largest magnitude that a context of `integerBits` integer bits holds at chain
  /// index 0: 2^(bits - 1).
  static double valueBoundOfIntegerBits(int integerBits);

private:
  Settings settings;
  std::vector<DoubleTensor> xBatches;
  std::vector<DoubleTensor> yBatches;
  int batchSize;
  double valueBound;
  bool sumsBeforeScaling;
};

} // namespace norvanta
