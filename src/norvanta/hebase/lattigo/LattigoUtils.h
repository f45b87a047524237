#pragma once

#include "norvanta/hebase/lattigo/latticpp/Latticpp.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace norvanta {

/// Hierarchical rotation keys of the lattigo backend. A context keeps rotation
/// keys for a few "small" steps in its own parameter set, and rotation keys for
/// a few "large" steps in a second, larger set whose Q chain is the whole
/// modulus (Q then P) of the first. Each row of a small key, read over that
/// whole modulus, is a ciphertext of the large set at its top level, so a
/// missing key of rotation d is derived from an existing key of rotation k by
/// lifting it, rotating it there by d - k with large keys and bringing it back.
///
/// In every function `params` is the context's parameter set and `large` the
/// hierarchical one.
class LattigoUtils
{
public:
  /// Bootstrapping on the secure set: the small steps generated at initialisation
  /// (with the conjugation key), the large steps, and the steps derived from them.
  static const std::vector<int> SMALL_BTS_ROT_STEPS;
  static const std::vector<int> LARGE_BTS_ROT_STEPS;
  static const std::vector<int> ROT_STEPS_BTS;

  /// A set of hierarchical bootstrapping: the chain of the interface library's
  /// bootstrapping set `bootstrapSet` on the ring 2^logN, served to requirements of
  /// `numSlots` slots (twice the context's) at `securityLevel` exactly, and its step
  /// tables, which with the conjugation cover the Galois elements of its circuit.
  struct BootstrapSet
  {
    uint8_t bootstrapSet;
    uint64_t logN;
    int numSlots;
    int securityLevel;
    const std::vector<int>& smallSteps;
    const std::vector<int>& largeSteps;
    const std::vector<int>& derivedSteps;
  };
  /// The secure set (set 4, ring 2^16, 65536 slots, level 128) and its insecure set for
  /// tests (set 7, the same chain on the ring 2^12, 4096 slots, level 0).
  static const std::vector<BootstrapSet>& hierarchicalBootstrapSets();
  /// The set serving a requirement of these slots and security level; none if none does.
  static const BootstrapSet* hierarchicalBootstrapSet(int numSlots, int securityLevel);

  /// The fixed parameter generators: the context's set into `params`, the
  /// hierarchical one into `large`.
  static void genParamsN13(latticpp::Parameters& params, latticpp::Parameters& large);
  static void genParamsN14(latticpp::Parameters& params, latticpp::Parameters& large);
  static void genParamsN15(latticpp::Parameters& params, latticpp::Parameters& large);
  static void genParamsN16(latticpp::Parameters& params, latticpp::Parameters& large);
  /// The chain of hierarchical bootstrapping (the modulus chain of the
  /// library's bootstrapping set 4, or on the ring 2^logN) and its hierarchical set.
  static void genHierarchicalKeysBtsParams(latticpp::Parameters& params,
                                           latticpp::Parameters& large, uint64_t logN = 16);

  /// The generator for 4096, 8192, 16384 or 32768 slots. The handles are
  /// assigned only on success.
  /// @throws std::invalid_argument "LattigoUtils::genHierarchicalKeysParams -
  ///         unsupported number of slots. Given number of slots: <n>. Supported
  ///         options: 2^12, 2^13, 2^14, 2^15." before any set is made.
  static void genHierarchicalKeysParams(int numSlots, latticpp::Parameters& params,
                                        latticpp::Parameters& large);

  /// The default large steps: 2^e for e = 0, q, 2q, ... while e < log2(slots),
  /// where q is 1 / ratio rounded to the nearest integer (at least 1).
  static std::vector<int> defaultLargeRotSteps(int numSlots, float ratio);

  /// A new secret key of `large` holding the same secret as `sk`. The
  /// polynomial of `sk` is taken out of its form and put back in place, so
  /// nothing may use `sk` meanwhile; it ends bit for bit as it was.
  static latticpp::SecretKey expandSecretKey(const latticpp::SecretKey& sk,
                                             const latticpp::Parameters& params,
                                             const latticpp::Parameters& large);

  /// The rows of a switching key of `params` as ciphertexts of `large`.
  static std::vector<latticpp::Ciphertext> smallRotKeyToLargeCtx(const latticpp::SwitchingKey& key,
                                                                 const latticpp::Parameters& params,
                                                                 const latticpp::Parameters& large);

  /// Applies one large step (the key `swk` of `large`) to a lifted key that
  /// currently carries rotation `r`, in place.
  static void rotateRotKeyInCtx(std::vector<latticpp::Ciphertext>& cts, int64_t r,
                                const latticpp::Parameters& large,
                                const latticpp::SwitchingKey& swk);

  /// Fills the switching key `key` of `params` from a lifted key.
  /// @throws assert_error "ctx.size() == numDec" when the row counts differ.
  static void largeCtxToSmallRotKey(const latticpp::SwitchingKey& key,
                                    const latticpp::Parameters& params,
                                    const std::vector<latticpp::Ciphertext>& cts);

  /// One derivation: the key of `rotation` from the key of `from` by `steps`.
  struct Derivation
  {
    int rotation;
    int from;
    std::vector<int> steps;
  };

  /// The derivations that give `rotKeys` a key for every rotation of `needed`
  /// (reduced modulo the slot count) that it lacks, in increasing order of
  /// rotation. Each starts from the available key whose history plus the
  /// steps now takes the fewest key switchings, then the fewest steps now, then
  /// the smallest rotation; a derived key is available to later ones. Nothing
  /// is changed.
  /// @throws std::runtime_error "LattigoUtils::genHierarchicalRotKeys - Unable to
  ///         generate needed rotation key. Needed rotation: <d>" for the smallest
  ///         rotation that no chain of large steps reaches.
  static std::vector<Derivation> planHierarchicalRotKeys(const latticpp::RotationKeys& rotKeys,
                                                         const latticpp::Parameters& params,
                                                         const latticpp::Parameters& large,
                                                         const latticpp::RotationKeys& largeKeys,
                                                         const std::vector<int>& needed);

  /// Derives the keys of a plan; they join `rotKeys` only once all are made,
  /// so a failure leaves the set as it was. Returns the number of large steps
  /// applied.
  static size_t applyHierarchicalPlan(const latticpp::RotationKeys& rotKeys,
                                      const latticpp::Parameters& params,
                                      const latticpp::Parameters& large,
                                      const latticpp::RotationKeys& largeKeys,
                                      const std::vector<Derivation>& plan);

  /// Plans and applies: adds to `rotKeys` a key for every rotation of
  /// `needed` that it lacks. Returns the number of large steps applied (0
  /// when nothing was missing).
  /// @throws std::runtime_error as planHierarchicalRotKeys, before anything
  ///         changes.
  static size_t genHierarchicalRotKeys(const latticpp::RotationKeys& rotKeys,
                                       const latticpp::Parameters& params,
                                       const latticpp::Parameters& large,
                                       const latticpp::RotationKeys& largeKeys,
                                       const std::vector<int>& needed);
};

} // namespace norvanta
