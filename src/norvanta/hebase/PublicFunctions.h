#pragma once

#include "norvanta/base/JsonBasedParameters.h"

#include <string>
#include <vector>

namespace norvanta {

class JsonWrapper;

/// Which rotation keys the public keys of a context hold. The values are part of
/// the JSON form of a configuration requirement.
enum RotationSetType : int32_t
{
  /// No rotation keys.
  NO_ROTATIONS = 0,
  /// The context's default set of rotation keys.
  DEFAULT_ROTATIONS = 1,
  /// The rotation steps listed in rotationSteps.
  CUSTOM_ROTATIONS = 2
};

/// Whether the public keys of a context support conjugation. The values are part
/// of the JSON form of a configuration requirement.
enum ConjugationSupport : int32_t
{
  CONJUGATION_SUPPORT_FALSE = 0,
  /// The library's default choice.
  CONJUGATION_SUPPORT_DEFAULT = 1,
  CONJUGATION_SUPPORT_TRUE = 2
};

/// The functionalities that the public keys of an HE context must support:
/// encryption, relinearization, rotations (none, the default set, or custom
/// steps, optionally as hierarchical keys) and conjugation. The values live in
/// one JSON value checked against a scheme of nine keys; rotate and conjugate are
/// stored there as the texts "no"/"default"/"custom" and "false"/"default"/"true".
class PublicFunctions : public JsonBasedParameters
{
public:
  /// Builds the scheme and stores the defaults: encryption and relinearization,
  /// default rotations and conjugation, no hierarchical keys with ratio 0.5, no
  /// custom steps, hierarchical small steps [1] and large steps [].
  PublicFunctions();

  PublicFunctions(const PublicFunctions&) = default;
  PublicFunctions(PublicFunctions&&) = default;
  PublicFunctions& operator=(const PublicFunctions&) = default;
  PublicFunctions& operator=(PublicFunctions&&) = default;
  ~PublicFunctions() override;

  /// Returns this object's scheme of nine keys.
  const JsonScheme& getScheme() const override;

  /// Returns whether the public keys support encryption.
  /// @throws the JSON library's type error if the stored value is not a boolean.
  bool encrypt() const;

  /// Returns whether the public keys support relinearization.
  /// @throws the JSON library's type error if the stored value is not a boolean.
  bool relinearize() const;

  /// Returns the rotation set; a stored value that names none reads as
  /// NO_ROTATIONS.
  RotationSetType rotate() const;

  /// Returns the conjugation support; a stored value that names none reads as
  /// CONJUGATION_SUPPORT_FALSE.
  ConjugationSupport conjugate() const;

  /// Returns whether rotation keys are generated as hierarchical keys.
  /// @throws the JSON library's type error if the stored value is not a boolean.
  bool hierarchicalKeys() const;

  /// Returns the hierarchical compression ratio.
  /// @throws the JSON library's type error if the stored value is not a number.
  double getHierarchicalRatio() const;

  /// Returns the custom rotation steps in stored order.
  /// @throws the JSON library's type error if the stored value is not an array
  ///         of integers.
  std::vector<int> getRotationSteps() const;

  /// Returns the rotation steps of the first-level hierarchical keys.
  /// @throws the JSON library's type error if the stored value is not an array
  ///         of integers.
  std::vector<int> getHierarchicalSmallRotSteps() const;

  /// Returns the rotation steps of the second-level hierarchical keys.
  /// @throws the JSON library's type error if the stored value is not an array
  ///         of integers.
  std::vector<int> getHierarchicalLargeRotSteps() const;

  /// Sets whether the public keys support encryption.
  void setEncrypt(bool val);

  /// Sets whether the public keys support relinearization.
  void setRelinearize(bool val);

  /// Sets the rotation set; a value outside the enumeration is stored as
  /// NO_ROTATIONS.
  void setRotate(RotationSetType val);

  /// Sets the conjugation support; a value outside the enumeration is stored as
  /// CONJUGATION_SUPPORT_FALSE.
  void setConjugate(ConjugationSupport val);

  /// Stores the custom rotation steps unchanged (order and repeats kept). Their
  /// agreement with rotate() is checked only by validate().
  void setRotationSteps(const std::vector<int>& steps);

  /// Turns off encryption, relinearization, rotations and conjugation and empties
  /// the custom steps; the hierarchical settings keep their values.
  void clear();

  /// Returns whether encryption and relinearization are on, conjugation is not
  /// CONJUGATION_SUPPORT_FALSE and rotations are DEFAULT_ROTATIONS.
  bool allFunctionsAndDefaultRotations() const;

  /// Returns whether encryption and relinearization are on and conjugation and
  /// rotations are at their DEFAULT values. Steps and hierarchical settings are
  /// not looked at.
  bool isDefault() const;

  /// Returns whether both objects have the same rotation set and the same set of
  /// rotation steps (order and repeats ignored).
  bool sameRotationSteps(const PublicFunctions& other) const;

  /// Returns whether every functionality of this object is offered by other.
  /// NO_ROTATIONS is a subset of every choice, the other rotation sets only of
  /// themselves; custom steps must be contained in other's steps. Hierarchical
  /// settings take no part.
  bool subsetOf(const PublicFunctions& other) const;

  /// Checks that the parameters are consistent.
  /// @throws std::invalid_argument if rotation steps are given while rotate() is
  ///         not CUSTOM_ROTATIONS, or if the hierarchical ratio is not in (0, 1]
  ///         (NaN included).
  void validate() const;

  /// Writes prefix + "encrypt", "relinearize", "rotate" and "conjugate" (as
  /// numbers), "num_rotation_steps" and "rotation_steps.<i>" for every step. The
  /// hierarchical settings are not written.
  /// @throws assert_error if jw holds no document.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;

  /// Reads the keys written by toJson. Everything is read and checked before
  /// anything is stored, so a refused document leaves this object as it was.
  /// @throws assert_error if jw holds no document.
  /// @throws std::runtime_error "Invalid rotation type: <n>" or
  ///         "Invalid conjugate type: <n>" for a number outside 0 to 2, and
  ///         std::runtime_error if "num_rotation_steps" is negative or exceeds
  ///         the number of stored steps.
  /// @throws the JsonWrapper getter errors on a missing or ill-typed key.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

private:
  JsonScheme scheme;
};

} // namespace norvanta
