#pragma once

#include "norvanta/hebase/impl/KeyCheckBackend.h"
#include "norvanta/hebase/impl/RunBinding.h"

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace norvanta {

/// The check with which threshold key generation ends, before anyone keeps a key:
///  - round 5, the aggregator: known values encrypted under the joint public key,
///    their square relinearised with the joint relinearisation key, and the sum of
///    their rotations by every rotation step with the joint rotation keys (compute),
///    and the digests of the joint keys (Run::digests);
///  - round 6, every key owner: the digests of the keys it installed compared with
///    the aggregator's (differences), and its decryption shares of the check
///    (decryptionShares);
///  - round 7, the aggregator: every key owner's findings merged (merge);
///  - round 8, everyone: the shares fused, and the known values required back within
///    precision, with no finding (conclude, then fail).
/// What breaks in rounds 5 and 6 is a finding that travels with the messages, so the
/// check fails on every participant in round 8 and nobody waits for a message that
/// never comes.
///
/// This class holds what every backend shares: the values, what each ciphertext
/// decrypts to, the findings and the texts of a failure. The backend's protocol checks
/// its messages, and a KeyCheckBackend does the arithmetic.
class KeyCheck
{
public:
  /// What one participant found wrong, as flags. They travel in messages.
  enum Finding : int32_t
  {
    PUBLIC_KEY_DIFFERS = 1,
    RELINEARISATION_KEY_DIFFERS = 2,
    ROTATION_KEYS_DIFFER = 4,
    CHECK_NOT_COMPUTED = 8,
    ALL_FINDINGS = 15
  };

  /// The joint keys' digests, in the order the check sends them.
  enum DigestIndex
  {
    PUBLIC_KEY_DIGEST,
    RELINEARISATION_KEY_DIGEST,
    ROTATION_KEYS_DIGEST,
    NUM_DIGESTS
  };

  /// The values the check compares, in the order of its ciphertexts.
  enum class Kind
  {
    ENCRYPTION,
    PRODUCT,
    ROTATIONS
  };

  /// Flags of findings by participant id.
  using Findings = std::map<int32_t, int32_t>;

  /// What a run keeps between rounds for the check.
  struct Run
  {
    /// Of the joint public key and rotation keys this participant installed.
    RunBinding::Digest publicKey{};
    RunBinding::Digest rotationKeys{};
    /// The aggregator's findings about itself.
    Findings findings;
    /// Why this participant could not do its part of the check: the failure of
    /// round 8 carries it, nested.
    std::exception_ptr cause;

    /// The digests of the joint keys, by DigestIndex, with `relinearisationKey`'s.
    std::vector<RunBinding::Digest> digests(const RunBinding::Digest& relinearisationKey) const;
  };

  /// What round 8 found: a sentence per failure, and the cause this participant met.
  struct Verdict
  {
    std::vector<std::string> failures;
    std::exception_ptr cause;
  };

  /// The check of a context with `slots` slots: a product when `product`, and the sum of
  /// the rotations by `rotationSteps` when there are any (a context may ask for custom
  /// rotations and list none: it has no rotation key to check). `aggregatorId` names the
  /// aggregator in the texts; values within max(0.01, 2^(20 - fractionalPartPrecision))
  /// count as returned.
  KeyCheck(int slots, bool product, std::vector<int> rotationSteps, int aggregatorId,
           int fractionalPartPrecision);

  /// The number of ciphertexts of the check: one per kind of value.
  size_t numCiphertexts() const { return kinds.size(); }

  /// Round 5: the check's ciphertexts. When the backend fails, none, and the finding
  /// CHECK_NOT_COMPUTED of participant `self` in `run`, with the cause.
  template <typename Ciphertext>
  std::vector<Ciphertext> compute(const KeyCheckBackend<Ciphertext>& backend, int32_t self, Run& run) const;

  /// Round 6: the findings of a key owner whose installed keys have the digests
  /// `installed`, where the aggregator's are `joint` (both by DigestIndex).
  static int32_t differences(const std::vector<RunBinding::Digest>& installed,
                             const std::vector<RunBinding::Digest>& joint);

  /// Round 6: this key owner's decryption shares of the check's `ciphertexts`. When
  /// the backend fails, none, and CHECK_NOT_COMPUTED in `found`, the cause in `run`.
  template <typename Ciphertext>
  static std::vector<Ciphertext> decryptionShares(const KeyCheckBackend<Ciphertext>& backend,
                                                  const std::vector<Ciphertext>& ciphertexts, bool lead,
                                                  int32_t& found, Run& run);

  /// Round 7: `from`'s findings added to `into`'s.
  static void merge(Findings& into, const Findings& from);

  /// Round 8: what failed. With findings, what they say; otherwise every kind whose
  /// shares (each key owner's, `owners` of them in ascending id, each in the order of
  /// the check) do not fuse into its values within precision.
  template <typename Ciphertext>
  Verdict conclude(const KeyCheckBackend<Ciphertext>& backend, const Findings& findings,
                   const std::vector<Ciphertext>& shares, size_t owners, const Run& run) const;

  /// Throws the failure of `verdict` for participant `self`.
  /// @throws std::runtime_error "<where> - Key generation failed its key check, so
  ///         participant <self> dropped the keys of this run: <failures>. Run key
  ///         generation again.", with the verdict's cause nested when it has one.
  [[noreturn]] static void fail(const std::string& where, int32_t self, const Verdict& verdict);

private:
  // The values encrypted, in the first slots.
  std::vector<double> values() const;
  // What a ciphertext of `kind` decrypts to, over every slot.
  std::vector<double> expectedValues(Kind kind) const;
  // "" when `decrypted` is the values of `kind` within precision, else what is off.
  std::string deviation(Kind kind, const std::vector<double>& decrypted) const;
  // What a failed check of `kind` says about the keys.
  std::string failureText(Kind kind, const std::string& found) const;
  // The sentences for every participant's findings.
  std::vector<std::string> findingsTexts(const Findings& findings) const;
  // The sentences for one participant's findings, joined.
  std::string findingsText(int32_t participant, int32_t flags) const;
  // Keeps the exception being handled as `cause`, unless there is one already.
  static void keep(std::exception_ptr& cause);

  int slots;
  std::vector<Kind> kinds;
  std::vector<int> rotationSteps;
  int aggregatorId;
  double tolerance;
};

template <typename Ciphertext>
std::vector<Ciphertext> KeyCheck::compute(const KeyCheckBackend<Ciphertext>& backend, int32_t self, Run& run) const
{
  std::vector<Ciphertext> res;
  try {
    const Ciphertext encrypted = backend.encrypt(values());
    for (Kind kind : kinds) {
      if (kind == Kind::ENCRYPTION) {
        res.push_back(encrypted);
      } else if (kind == Kind::PRODUCT) {
        res.push_back(backend.multiply(encrypted, encrypted));
      } else {
        Ciphertext sum{};
        for (size_t i = 0; i < rotationSteps.size(); ++i) {
          Ciphertext rotated = backend.rotate(encrypted, rotationSteps[i]);
          sum = i == 0 ? std::move(rotated) : backend.add(sum, rotated);
        }
        res.push_back(sum);
      }
    }
  } catch (const std::exception&) {
    res.clear();
    run.findings[self] |= CHECK_NOT_COMPUTED;
    keep(run.cause);
  }
  return res;
}

template <typename Ciphertext>
std::vector<Ciphertext> KeyCheck::decryptionShares(const KeyCheckBackend<Ciphertext>& backend,
                                                   const std::vector<Ciphertext>& ciphertexts, bool lead,
                                                   int32_t& found, Run& run)
{
  try {
    return backend.decryptionShares(ciphertexts, lead);
  } catch (const std::exception&) {
    found |= CHECK_NOT_COMPUTED;
    keep(run.cause);
    return {};
  }
}

template <typename Ciphertext>
KeyCheck::Verdict KeyCheck::conclude(const KeyCheckBackend<Ciphertext>& backend, const Findings& findings,
                                     const std::vector<Ciphertext>& shares, size_t owners, const Run& run) const
{
  Verdict res{findingsTexts(findings), run.cause};
  if (!res.failures.empty())
    return res;
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::vector<Ciphertext> partial;
    for (size_t o = 0; o < owners; ++o)
      partial.push_back(shares[o * kinds.size() + k]);
    std::string found;
    try {
      found = deviation(kinds[k], backend.fuse(partial, static_cast<size_t>(slots)));
    } catch (const std::exception&) {
      // The backend's text names its own sources, not what went wrong here: it stays
      // the cause.
      keep(res.cause);
      found = "the decryption cannot be decoded";
    }
    if (!found.empty())
      res.failures.push_back(failureText(kinds[k], found));
  }
  return res;
}

} // namespace norvanta
