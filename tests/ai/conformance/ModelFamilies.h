#pragma once

// The model families the contract suite runs over: for each registered family a small
// plain model, the profile it is built with on a given context, the samples it meets,
// and what it promises; for each backend the context key it runs on.

#include "norvanta/ai/HeProfile.h"
#include "norvanta/ai/PlainModel.h"

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace norvanta::conformance {

/// A model of the family built for one use (prediction or training), with the samples
/// its encoder takes.
struct ModelCase
{
  /// A fresh plain model, initialised.
  std::function<std::shared_ptr<PlainModel>()> plain;
  /// The profile on the context of the given key.
  std::function<HeProfile(const std::string& context)> profile;
  /// The samples, as the client's encoder takes them.
  std::function<PlainModel::Inputs()> inputs;
  /// The samples as the plain model takes them, when they differ from inputs.
  std::function<PlainModel::Inputs()> plainInputs;
  /// The largest difference from the plain result.
  double precision = 1e-3;
  /// For a case whose profile on a real backend takes an insecure set for tests (a
  /// training step that bootstraps: lattigo's of 2048 slots), its profile on the secure
  /// set that set stands for, which the long tests run alone (conformance/heavy).
  std::function<HeProfile(const std::string& context)> secureProfile;
};

struct Family
{
  /// The class name of the registry's prototype.
  std::string name;
  /// Prediction, when the family predicts.
  std::optional<ModelCase> predict;
  /// Training, when the family trains and its plain model trains the same way.
  std::optional<ModelCase> fit;
  /// Whether the training contexts bootstrap: on a real backend the training contract
  /// then runs on an insecure set for tests, and on the secure one with the long tests
  /// (conformance/heavy, alone).
  bool fitBootstraps = false;
  /// Compares the decrypted trained model with the plain trained one.
  std::function<void(const PlainModel& decrypted, const PlainModel& plain, double eps)>
      compareFitted;
  /// Contracts the family does not keep, by contract name, each with the reason.
  std::map<std::string, std::string> exceptions;
};

inline std::ostream& operator<<(std::ostream& out, const Family& f) { return out << f.name; }

/// The family of every prototype PlainModelRegistry holds, in registry order.
/// @throws std::runtime_error naming a prototype without an entry.
std::vector<Family> allFamilies();

/// The registered context keys the suite runs on: the simulator, then lattigo.
std::vector<std::string> allBackends();

/// NORVANTA_TEST_LONG is set: more samples, spread over several batches.
bool longMode();

} // namespace norvanta::conformance
