/*
 * Holds the set of operations that public keys should support, as JSON values described by a
 * scheme, with typed getters and setters on top. Rotation and conjugation are kept as texts inside
 * the object but travel as integers through toJson and fromJson. Comparison methods treat rotation
 * steps as sets, so order and repeats do not count. Setters check single values only; the rule
 * that ties the steps to the rotation type is checked by validate, which fromJson runs on a copy
 * before this object changes.
 */
#include "norvanta/hebase/PublicFunctions.h"

#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/JsonWrapper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace norvanta {

namespace {

// Texts under which rotate and conjugate are stored, indexed by enum value. The
// first entry doubles as the reading of an unknown value.
const char* const rotationTexts[] = {"no", "default", "custom"};
// The positions must match the ConjugationSupport values 0, 1 and 2; reordering the texts would
// change the meaning of settings without any compile error.
const char* const conjugationTexts[] = {"false", "default", "true"};

// Finds the position of `value` among the three texts: "custom" in rotationTexts gives 2. A JSON
// value that is not a string matches none and gives 0.
int textIndex(const nlohmann::json& value, const char* const (&texts)[3])
{
  for (int i = 0; i < 3; ++i)
    if (value == texts[i])
      return i;
  return 0;
}

// Drops order and repeats, so {4, 1, 4} and {1, 4} compare equal, and yields the sorted sequence
// that subsetOf relies on.
std::set<int> toSet(const std::vector<int>& v)
{
  return std::set<int>(v.begin(), v.end());
}

} // namespace

PublicFunctions::PublicFunctions()
    : scheme({
          {"encrypt", "bool", "Whether the public keys should support encryption"},
          {"relinearize", "bool", "Whether the public keys should support relinearization"},
          {"rotate", "RotationSetType",
           "Specifies the type of the supported rotation set. See also RotationSetType's "
           "documentation."},
          {"conjugate", "ConjugationSupport",
           "Whether the public keys should support conjugation. See also ConjugationSupport's "
           "documentation."},
          {"hierarchicalKeys", "bool",
           "Whether rotation keys should be generated as hierarchical keys."},
          {"hierarchicalRatio", "double",
           "An approximation to the compression ratio of rotation keys generated during context "
           "init and rotation keys generated later on homomorphically."},
          {"rotationSteps", "int",
           "The set of rotation offsets that can be done with one step. If this vector is left "
           "empty, then positive and negative power of two rotation steps willbe supported."},
          {"hierarchicalSmallRotSteps", "int",
           "The set of rotation offset for the first-level hierarchical rotation keys setup."},
          {"hierarchicalLargeRotSteps", "int",
           "The set of rotation offset for the  second-level hierarchical rotation keys setup."},
      })
{
  // Each key of the scheme receives a value here, so the getters have something to read on a new
  // object. These values satisfy isDefault and pass validate.
  setEncrypt(true);
  setRelinearize(true);
  setRotate(DEFAULT_ROTATIONS);
  setConjugate(CONJUGATION_SUPPORT_DEFAULT);
  setBool("hierarchicalKeys", false);
  setDouble("hierarchicalRatio", 0.5);
  setRotationSteps({});
  setIntVector("hierarchicalSmallRotSteps", {1});
  setIntVector("hierarchicalLargeRotSteps", {});
}

PublicFunctions::~PublicFunctions() = default;

const JsonScheme& PublicFunctions::getScheme() const
{
  return scheme;
}

bool PublicFunctions::encrypt() const
{
  return getBool("encrypt");
}

bool PublicFunctions::relinearize() const
{
  return getBool("relinearize");
}

RotationSetType PublicFunctions::rotate() const
{
  // textIndex returns 0 to 2, so the cast gives a named value, provided the texts keep the enum's
  // order.
  return static_cast<RotationSetType>(textIndex(getJsonValue("rotate"), rotationTexts));
}

ConjugationSupport PublicFunctions::conjugate() const
{
  return static_cast<ConjugationSupport>(textIndex(getJsonValue("conjugate"), conjugationTexts));
}

bool PublicFunctions::hierarchicalKeys() const
{
  return getBool("hierarchicalKeys");
}

double PublicFunctions::getHierarchicalRatio() const
{
  return getDouble("hierarchicalRatio");
}

std::vector<int> PublicFunctions::getRotationSteps() const
{
  return getIntVector("rotationSteps");
}

std::vector<int> PublicFunctions::getHierarchicalSmallRotSteps() const
{
  return getIntVector("hierarchicalSmallRotSteps");
}

std::vector<int> PublicFunctions::getHierarchicalLargeRotSteps() const
{
  return getIntVector("hierarchicalLargeRotSteps");
}

void PublicFunctions::setEncrypt(bool val)
{
  setBool("encrypt", val);
}

void PublicFunctions::setRelinearize(bool val)
{
  setBool("relinearize", val);
}

void PublicFunctions::setRotate(RotationSetType val)
{
  // The check also guards the array below: a value of 3 cast to the enum would index past the
  // three texts.
  if (val < NO_ROTATIONS || val > CUSTOM_ROTATIONS)
    throw std::invalid_argument("Invalid RotationSetType " + std::to_string(val) +
                                ": expected NO_ROTATIONS (0), DEFAULT_ROTATIONS (1) or "
                                "CUSTOM_ROTATIONS (2)");
  setString("rotate", rotationTexts[static_cast<int>(val)]);
}

void PublicFunctions::setConjugate(ConjugationSupport val)
{
  if (val < CONJUGATION_SUPPORT_FALSE || val > CONJUGATION_SUPPORT_TRUE)
    throw std::invalid_argument("Invalid ConjugationSupport " + std::to_string(val) +
                                ": expected CONJUGATION_SUPPORT_FALSE (0), "
                                "CONJUGATION_SUPPORT_DEFAULT (1) or CONJUGATION_SUPPORT_TRUE (2)");
  setString("conjugate", conjugationTexts[static_cast<int>(val)]);
}

void PublicFunctions::setRotationSteps(const std::vector<int>& steps)
{
  setIntVector("rotationSteps", steps);
}

void PublicFunctions::clear()
{
  // Leaves a request for nothing, which subsetOf finds contained in any other. Emptying the steps
  // together with the rotation type keeps validate's rule on steps satisfied. The hierarchical
  // settings keep their values.
  setEncrypt(false);
  setRelinearize(false);
  setRotate(NO_ROTATIONS);
  setRotationSteps({});
  setConjugate(CONJUGATION_SUPPORT_FALSE);
}

bool PublicFunctions::allFunctionsAndDefaultRotations() const
{
  // Looser than isDefault on conjugation: CONJUGATION_SUPPORT_TRUE passes here but not there.
  return encrypt() && relinearize() && conjugate() != CONJUGATION_SUPPORT_FALSE &&
         rotate() == DEFAULT_ROTATIONS;
}

bool PublicFunctions::isDefault() const
{
  // The hierarchical settings and the rotation steps are not looked at, so an object that differs
  // only in those still counts as default.
  return encrypt() && relinearize() && conjugate() == CONJUGATION_SUPPORT_DEFAULT &&
         rotate() == DEFAULT_ROTATIONS;
}

bool PublicFunctions::sameRotationSteps(const PublicFunctions& other) const
{
  if (rotate() != other.rotate())
    return false;
  // Steps are compared as sets: {1, 8} and {8, 1, 8} are the same.
  return toSet(getRotationSteps()) == toSet(other.getRotationSteps());
}

// Asks whether `other` supports everything this object requests; each test looks for one request
// that `other` lacks. The hierarchical settings take no part.
bool PublicFunctions::subsetOf(const PublicFunctions& other) const
{
  if (encrypt() && !other.encrypt())
    return false;
  if (relinearize() && !other.relinearize())
    return false;
  // Two different rotation types are not compared by their steps: a default request is not a
  // subset of a custom one, whatever steps the latter lists.
  if (rotate() != NO_ROTATIONS && rotate() != other.rotate())
    return false;
  // Only an explicit FALSE in `other` denies conjugation, so a TRUE here is met by a DEFAULT
  // there.
  if (conjugate() != CONJUGATION_SUPPORT_FALSE && other.conjugate() == CONJUGATION_SUPPORT_FALSE)
    return false;
  std::set<int> mine = toSet(getRotationSteps());
  std::set<int> theirs = toSet(other.getRotationSteps());
  // std::includes needs both ranges sorted, which std::set guarantees. {1, 4} is within {1, 2, 4},
  // {1, 3} is not, and an empty set is within any.
  return std::includes(theirs.begin(), theirs.end(), mine.begin(), mine.end());
}

void PublicFunctions::validate() const
{
  // Steps have a meaning only for custom rotations. The reverse is allowed: CUSTOM_ROTATIONS with
  // an empty list passes.
  if (rotate() != CUSTOM_ROTATIONS && !getRotationSteps().empty())
    throw std::invalid_argument("Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and "
                                "\"rotationSteps\" vector is not empty.");
  // Written so that NaN fails as well: it would otherwise pass both bounds.
  double ratio = getHierarchicalRatio();
  if (!(ratio > 0) || !(ratio <= 1))
    throw std::invalid_argument(
        "Invalid PublicFunctions: hierarchicalRatio should be larger than 0 or less/equal 0");
}

void PublicFunctions::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  // Steps {1, 8} are written as num_rotation_steps 2, rotation_steps.0 = 1 and rotation_steps.1 =
  // 8; with no steps only the count of 0 is written. The hierarchical settings are not written.
  std::vector<int> steps = getRotationSteps();
  jw.setBool(prefix + "encrypt", encrypt());
  jw.setBool(prefix + "relinearize", relinearize());
  jw.setInt(prefix + "rotate", rotate());
  jw.setInt(prefix + "conjugate", conjugate());
  jw.setInt(prefix + "num_rotation_steps", static_cast<int>(steps.size()));
  for (size_t i = 0; i < steps.size(); ++i)
    jw.setInt(prefix + "rotation_steps." + std::to_string(i), steps[i]);
}

void PublicFunctions::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Everything is read into locals first, so a missing or bad entry throws while this object is
  // unchanged.
  bool enc = jw.getBool(prefix + "encrypt");
  bool relin = jw.getBool(prefix + "relinearize");
  int rot = jw.getInt(prefix + "rotate");
  // Tested as an integer, before the cast to the enum, and reported as a runtime_error because the
  // value comes from a document and not from a caller's argument.
  if (rot < NO_ROTATIONS || rot > CUSTOM_ROTATIONS)
    throw std::runtime_error("Invalid rotation type: " + std::to_string(rot));
  int conj = jw.getInt(prefix + "conjugate");
  if (conj < CONJUGATION_SUPPORT_FALSE || conj > CONJUGATION_SUPPORT_TRUE)
    throw std::runtime_error("Invalid conjugate type: " + std::to_string(conj));

  // The stored count is untrusted: it must match what the document holds before
  // it sizes anything.
  int count = jw.getInt(prefix + "num_rotation_steps");
  const std::string stepsKey = prefix + "rotation_steps";
  // toJson writes no rotation_steps entry for an empty list, so an absent key counts as zero steps
  // and not as an error.
  size_t available =
      jw.doesKeyExist(stepsKey) ? jw.getRoot().getArrayChild(stepsKey).size() : 0;
  // A count of 3 with 2 steps stored is refused; a count of 1 with 2 stored is accepted, and only
  // the first is read.
  if (count < 0 || static_cast<size_t>(count) > available)
    throw std::runtime_error("PublicFunctions::fromJson: num_rotation_steps is " +
                             std::to_string(count) + ", but the document holds " +
                             std::to_string(available) + " rotation steps");
  std::vector<int> steps;
  steps.reserve(count);
  for (int i = 0; i < count; ++i)
    steps.push_back(jw.getInt(stepsKey + "." + std::to_string(i)));

  // Checked as a whole, as a caller's settings are, before this object changes.
  PublicFunctions candidate(*this);
  // The candidate began as a copy, so the hierarchical settings, which the document is not asked
  // for, keep this object's values.
  candidate.setEncrypt(enc);
  candidate.setRelinearize(relin);
  candidate.setRotate(static_cast<RotationSetType>(rot));
  candidate.setConjugate(static_cast<ConjugationSupport>(conj));
  candidate.setRotationSteps(steps);
  // Catches combinations that pass one by one: rotate 1 (default) with a single stored step is
  // refused here, with std::invalid_argument, and this object stays as it was.
  candidate.validate();
  *this = std::move(candidate);
}

} // namespace norvanta
