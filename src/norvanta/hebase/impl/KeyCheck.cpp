/*
 * Decides whether a threshold key generation produced keys that fit together, and words the
 * outcome. The constructor fixes the list of kinds, and the order of that list is the order of the
 * ciphertexts and of each owner's shares, so participants must build the check with the same
 * settings. Expected values are computed in plain numbers and compared with what decryption gives
 * back. Findings are bit flags per participant, combined with OR on their way to the final
 * verdict, which fail turns into one exception.
 */
#include "norvanta/hebase/impl/KeyCheck.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace norvanta {

std::vector<RunBinding::Digest> KeyCheck::Run::digests(const RunBinding::Digest& relinearisationKey) const
{
  std::vector<RunBinding::Digest> res(NUM_DIGESTS);
  res[PUBLIC_KEY_DIGEST] = publicKey;
  res[RELINEARISATION_KEY_DIGEST] = relinearisationKey;
  res[ROTATION_KEYS_DIGEST] = rotationKeys;
  return res;
}

// The tolerance is at least 0.01 and grows for low precision: 25 fractional bits give 2^-5 =
// 0.03125, while 40 give 2^-20, so 0.01 applies.
KeyCheck::KeyCheck(int slots, bool product, std::vector<int> rotationSteps, int aggregatorId,
                   int fractionalPartPrecision)
    : slots(slots), kinds{Kind::ENCRYPTION}, rotationSteps(std::move(rotationSteps)), aggregatorId(aggregatorId),
      tolerance(std::max(0.01, std::ldexp(1.0, 20 - fractionalPartPrecision)))
{
  if (product)
    kinds.push_back(Kind::PRODUCT);
  // `this->` is needed: the parameter of the same name has been moved from, and testing it could
  // drop the rotations.
  if (!this->rotationSteps.empty())
    kinds.push_back(Kind::ROTATIONS);
}

std::vector<double> KeyCheck::values() const
{
  // Small, distinct values that keys which do not fit together cannot reproduce.
  std::vector<double> v = {1.0, -2.0, 3.0, -0.5, 0.25, 2.5, -1.5, 0.75};
  // A context with 4 slots keeps the first four values.
  v.resize(std::min<size_t>(v.size(), static_cast<size_t>(slots)));
  return v;
}

std::vector<double> KeyCheck::expectedValues(Kind kind) const
{
  std::vector<double> v = values();
  v.resize(static_cast<size_t>(slots), 0.0);
  if (kind == Kind::ENCRYPTION)
    return v;
  // Wrapping below takes two remainders because % keeps the sign in C++: with 8 slots, step -3 and
  // slot 0, -3 % 8 is -3, adding 8 gives 5, and slot 5 holds 2.5. Starting from zeros lets several
  // steps add up in a slot.
  std::vector<double> res(v.size(), 0.0);
  if (kind == Kind::PRODUCT) {
    for (size_t i = 0; i < v.size(); ++i)
      res[i] = v[i] * v[i];
    return res;
  }
  // A rotation by `step` moves slot i + step to slot i.
  for (int step : rotationSteps)
    for (int i = 0; i < slots; ++i)
      res[i] += v[static_cast<size_t>(((i + step) % slots + slots) % slots)];
  return res;
}

std::string KeyCheck::deviation(Kind kind, const std::vector<double>& decrypted) const
{
  const std::vector<double> expected = expectedValues(kind);
  double error = 0;
  // at() throws when fewer values came back than there are slots; conclude catches that and
  // reports the decryption as one that cannot be decoded.
  for (size_t i = 0; i < expected.size(); ++i) {
    const double e = std::abs(decrypted.at(i) - expected[i]);
    // NaN must fail the check too.
    error = e <= error ? error : e;
  }
  if (!(error <= tolerance))
    return "the decryption is off by up to " + std::to_string(error);
  return "";
}

int32_t KeyCheck::differences(const std::vector<RunBinding::Digest>& installed,
                              const std::vector<RunBinding::Digest>& joint)
{
  // Each differing key adds its own bit: public key and rotation keys together give 1 + 4 = 5.
  int32_t res = 0;
  if (installed.at(PUBLIC_KEY_DIGEST) != joint.at(PUBLIC_KEY_DIGEST))
    res |= PUBLIC_KEY_DIFFERS;
  if (installed.at(ROTATION_KEYS_DIGEST) != joint.at(ROTATION_KEYS_DIGEST))
    res |= ROTATION_KEYS_DIFFER;
  if (installed.at(RELINEARISATION_KEY_DIGEST) != joint.at(RELINEARISATION_KEY_DIGEST))
    res |= RELINEARISATION_KEY_DIFFERS;
  return res;
}

void KeyCheck::merge(Findings& into, const Findings& from)
{
  // Indexing creates a missing participant with 0, so OR works for new and known ids, and merging
  // the same findings twice changes nothing.
  for (const auto& [id, flags] : from)
    into[id] |= flags;
}

std::string KeyCheck::failureText(Kind kind, const std::string& found) const
{
  const std::string aggregator = "the aggregator (participant " + std::to_string(aggregatorId) + ")";
  switch (kind) {
  case Kind::ENCRYPTION:
    return "the key owners' decryption shares of round 6 do not decrypt what the joint public key encrypts (" +
           found + "): the joint public key that " + aggregator +
           " assembled in round 3 does not fit the key owners' secret-key shares (a key owner's share of round 1 or "
           "2 came from another group, another key owner or another run, or was altered), or a decryption share "
           "was altered";
  case Kind::PRODUCT:
    return "a product relinearised with the joint relinearisation key does not decrypt to the square (" + found +
           "): a key owner's relinearisation share of round 4, or the summed key " + aggregator +
           " sent in round 3, was altered";
  default:
    return "rotations with the joint rotation keys do not decrypt to the rotated values (" + found +
           "): a key owner's rotation-key share of round 1 or 2 was altered";
  }
}

std::vector<std::string> KeyCheck::findingsTexts(const Findings& findings) const
{
  std::vector<std::string> res;
  for (const auto& [id, flags] : findings)
    res.push_back(findingsText(id, flags));
  return res;
}

std::string KeyCheck::findingsText(int32_t participant, int32_t flags) const
{
  const std::string aggregator = "the aggregator's (participant " + std::to_string(aggregatorId) + ")";
  const std::string who = "participant " + std::to_string(participant);
  // Flags are tested one by one, so several can speak at once: 5 yields the public key and the
  // rotation keys sentences, joined by "; ".
  std::vector<std::string> parts;
  if (flags & CHECK_NOT_COMPUTED)
    parts.push_back(participant == aggregatorId
                        ? "the aggregator (participant " + std::to_string(aggregatorId) +
                              ") could not compute the key check with the joint keys in round 5: a joint key it "
                              "assembled from the key owners' shares in round 3 or 5 is incomplete or malformed"
                        : who + " could not make its decryption shares of the key check in round 6: the check's "
                                "ciphertexts in the aggregator's message of round 5 are malformed, or its "
                                "secret-key share is");
  if (flags & PUBLIC_KEY_DIFFERS)
    parts.push_back("the joint public key that " + who + " took from " + aggregator +
                    " message of round 3 is not the aggregator's own");
  if (flags & ROTATION_KEYS_DIFFER)
    parts.push_back("the joint rotation keys that " + who + " took from " + aggregator +
                    " message of round 3 are not the aggregator's own");
  if (flags & RELINEARISATION_KEY_DIFFERS)
    parts.push_back("the joint relinearisation key that " + who + " took from " + aggregator +
                    " message of round 5 is not the aggregator's own");
  std::string res;
  for (const std::string& p : parts)
    res += (res.empty() ? "" : "; ") + p;
  return res;
}

void KeyCheck::fail(const std::string& where, int32_t self, const Verdict& verdict)
{
  std::string text = where + " - Key generation failed its key check, so participant " + std::to_string(self) +
                     " dropped the keys of this run: ";
  for (size_t i = 0; i < verdict.failures.size(); ++i)
    text += (i == 0 ? "" : "; ") + verdict.failures[i];
  text += ". Run key generation again.";
  if (!verdict.cause)
    throw std::runtime_error(text);
  // Rethrowing makes the stored cause the exception being handled, which is what
  // std::throw_with_nested captures inside the handler.
  try {
    std::rethrow_exception(verdict.cause);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(text));
  }
}

// Must be called while an exception is being handled, since std::current_exception is null
// otherwise. The first cause wins, so a failure of round 5 is not hidden by a later one.
void KeyCheck::keep(std::exception_ptr& cause)
{
  if (!cause)
    cause = std::current_exception();
}

} // namespace norvanta
