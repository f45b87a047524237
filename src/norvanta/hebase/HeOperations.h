#pragma once

#include "norvanta/base/DeviceType.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>

// The catalogue of HE operations. Every operation that the simulators count, the
// optimiser prices or a circuit records as a gate is named here once; the counters
// and their texts, the gate names, the circuit's node kinds, the scheduler's costs
// and the measures keys the benchmarks write are all expanded from the two lists
// below, so adding an operation is one row and a row missing a field does not
// compile.

/// One X(NAME, "text") per counted operation, in counter order: the order numbers
/// the simulator's statistics. The text names the operation in measures keys
/// ("time.<text>.<slots>.<chain index>"); every backend's measures file is written
/// and read with it, so it never changes.
#define NORVANTA_HE_COUNTERS(X)                                                        \
  X(ENCODE, "encode")                                                                  \
  X(ENCRYPT, "encrypt")                                                                \
  X(DECODE_DOUBLE, "decodeDouble")                                                     \
  X(DECRYPT, "decrypt")                                                                \
  X(C_COPY, "cCopy")                                                                   \
  X(ADD_RAW, "addRaw")                                                                 \
  X(SUB_RAW, "subRaw")                                                                 \
  X(ADD_PLAIN_RAW, "addPlainRaw")                                                      \
  X(SUB_PLAIN_RAW, "subPlainRaw")                                                      \
  X(NEGATE, "negate")                                                                  \
  X(RELINEARIZE, "relinearize")                                                        \
  X(ROTATE, "rotate")                                                                  \
  X(MULTIPLY_RAW, "multiplyRaw")                                                       \
  X(MULTIPLY_PLAIN_RAW, "multiplyPlainRaw")                                            \
  X(SQUARE_RAW, "squareRaw")                                                           \
  X(RESCALE_RAW, "rescaleRaw")                                                         \
  X(BOOTSTRAP, "bootstrap")                                                            \
  X(BOOTSTRAP_REAL, "bootstrapReal")                                                   \
  X(CONJUGATE, "conjugate")                                                            \
  X(MULTIPLY_IMAGINARY_UNIT, "multiplyImaginaryUnit")                                  \
  X(C_SAVE, "cSave")                                                                   \
  X(C_LOAD, "cLoad")                                                                   \
  X(P_SAVE, "pSave")                                                                   \
  X(P_LOAD, "pLoad")                                                                   \
  X(TO_DEVICE, "toDevice")

/// One X(GATE, operands, order, traits, (chain index, counters...)) per circuit gate, in
/// the order of the node kinds. GATE is also the gate's text in gate lists and printed
/// circuits. The operands say what the gate takes, the order whether its two
/// operands commute. The traits say what the tiles do around the gate (Trait): whether
/// it multiplies, so that a tile at the minimal chain index is bootstrapped first, and
/// whether its result may lose its mask, so that a fresh encryption of zero is added
/// after. The last field is its cost: whether it lowers the chain index by one (a
/// rescale: what comes before it runs one chain index higher), then the counted
/// operations one run of the gate costs; a free gate gives none. Behaviour reads the
/// traits, never the cost, so that re-pricing a gate cannot switch a rule off; the build
/// refuses a row whose cost disagrees with its traits (firstInconsistentGate). A new
/// gate also needs its node class, listed in this order in circuit/NodeKinds.cpp (the
/// build checks both); saved circuits name node classes, not positions here.
#define NORVANTA_HE_GATES(X)                                                           \
  X(READ, NO_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX))                         \
  X(SET, NO_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, ENCODE))                  \
  X(EXTRACT_MTILE, NO_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX))                \
  X(ENCODE, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, ENCODE))              \
  X(BARRIER, ANY_OPERANDS, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX))                    \
  X(SUB, TWO_CIPHERTEXTS, ORDERED, MAY_LOSE_MASK, (KEEPS_CHAIN_INDEX, SUB_RAW))        \
  X(SUB_RAW, TWO_CIPHERTEXTS, ORDERED, MAY_LOSE_MASK, (KEEPS_CHAIN_INDEX, SUB_RAW))    \
  X(ADD, TWO_CIPHERTEXTS, COMMUTATIVE, MAY_LOSE_MASK, (KEEPS_CHAIN_INDEX, ADD_RAW))    \
  X(ADD_RAW, TWO_CIPHERTEXTS, COMMUTATIVE, MAY_LOSE_MASK,                              \
    (KEEPS_CHAIN_INDEX, ADD_RAW))                                                      \
  X(MUL, TWO_CIPHERTEXTS, COMMUTATIVE, MULTIPLIES,                                     \
    (LOWERS_CHAIN_INDEX, MULTIPLY_RAW, RELINEARIZE, RESCALE_RAW))                      \
  X(MUL_RAW, TWO_CIPHERTEXTS, COMMUTATIVE, MULTIPLIES,                                 \
    (KEEPS_CHAIN_INDEX, MULTIPLY_RAW))                                                 \
  X(PSUB, CIPHERTEXT_AND_PLAINTEXT, ORDERED, NO_TRAITS,                                \
    (KEEPS_CHAIN_INDEX, SUB_PLAIN_RAW))                                                \
  X(PSUB_RAW, CIPHERTEXT_AND_PLAINTEXT, ORDERED, NO_TRAITS,                            \
    (KEEPS_CHAIN_INDEX, SUB_PLAIN_RAW))                                                \
  X(PADD, CIPHERTEXT_AND_PLAINTEXT, ORDERED, NO_TRAITS,                                \
    (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))                                                \
  X(PADD_RAW, CIPHERTEXT_AND_PLAINTEXT, ORDERED, NO_TRAITS,                            \
    (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))                                                \
  X(PMUL, CIPHERTEXT_AND_PLAINTEXT, ORDERED, MULTIPLIES | MAY_LOSE_MASK,               \
    (LOWERS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW, RESCALE_RAW))                             \
  X(PMUL_RAW, CIPHERTEXT_AND_PLAINTEXT, ORDERED, MULTIPLIES | MAY_LOSE_MASK,           \
    (KEEPS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW))                                           \
  X(OUTPUT, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX))                      \
  X(SQ, ONE_OPERAND, ORDERED, MULTIPLIES,                                              \
    (LOWERS_CHAIN_INDEX, SQUARE_RAW, RELINEARIZE, RESCALE_RAW))                        \
  X(SQ_RAW, ONE_OPERAND, ORDERED, MULTIPLIES, (KEEPS_CHAIN_INDEX, SQUARE_RAW))         \
  X(RELIN, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, RELINEARIZE))          \
  X(RESC, ONE_OPERAND, ORDERED, NO_TRAITS, (LOWERS_CHAIN_INDEX, RESCALE_RAW))          \
  X(RESC_RAW, ONE_OPERAND, ORDERED, NO_TRAITS, (LOWERS_CHAIN_INDEX, RESCALE_RAW))      \
  X(NEG, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, NEGATE))                 \
  X(CONJ, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, CONJUGATE))             \
  X(CONJ_RAW, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, CONJUGATE))         \
  X(BOOTSTRAP, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, BOOTSTRAP))        \
  X(TO_DEVICE, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, TO_DEVICE))        \
  X(TO_WORKER, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, TO_DEVICE))        \
  X(FROM_WORKER, NO_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, TO_DEVICE))       \
  X(SET_CI, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX))                      \
  X(BOOTSTRAPREAL, CIPHERTEXT_PAIR, ORDERED, NO_TRAITS,                                \
    (KEEPS_CHAIN_INDEX, BOOTSTRAP_REAL))                                               \
  X(ROTATE, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX, ROTATE))              \
  X(ADD_SCALAR_INT, ONE_OPERAND, ORDERED, NO_TRAITS,                                   \
    (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))                                                \
  X(ADD_SCALAR_DOUBLE, ONE_OPERAND, ORDERED, NO_TRAITS,                                \
    (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))                                                \
  X(ADD_SCALAR_COMPLEX, ONE_OPERAND, ORDERED, NO_TRAITS,                               \
    (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))                                                \
  X(MUL_SCALAR_INT, ONE_OPERAND, ORDERED, MULTIPLIES_EXACTLY,                          \
    (KEEPS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW))                                           \
  X(MUL_SCALAR_DOUBLE, ONE_OPERAND, ORDERED, MULTIPLIES,                               \
    (KEEPS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW))                                           \
  X(MUL_SCALAR_COMPLEX, ONE_OPERAND, ORDERED, MULTIPLIES,                              \
    (KEEPS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW))                                           \
  X(MUL_IMAGINARY_UNIT, ONE_OPERAND, ORDERED, NO_TRAITS,                               \
    (KEEPS_CHAIN_INDEX, MULTIPLY_IMAGINARY_UNIT))                                      \
  X(NULLIFY_IMAGINARY_PART, ONE_OPERAND, ORDERED, NO_TRAITS,                           \
    (KEEPS_CHAIN_INDEX, CONJUGATE, ADD_RAW))                                           \
  X(SELECTOR, ONE_OPERAND, ORDERED, NO_TRAITS, (KEEPS_CHAIN_INDEX))

/// One X(name, GATE, ARGUMENT, Node) per operation that every backend's ciphertext
/// performs in place, returning nothing. GATE is the gate that records it, whose cost is
/// what a dry run counts for it; ARGUMENT what it takes besides the ciphertext
/// (CIPHERTEXT or PLAINTEXT, the `other` operand; OFFSET, an int; or NOTHING), which must
/// fit the gate's operands; Node the class of the gate's circuit node, by which saved
/// circuits name it, so it never changes. Expanded from this list: AbstractCiphertext's
/// pure virtuals and every ciphertext class's override declarations
/// (NORVANTA_HE_CIPHERTEXT_OVERRIDES), CTile's forwarders, the dry run's counting
/// (counting/EmptyCiphertext), the pairing of the debug context (mockup/DebugCiphertext),
/// the recording (circuit/recording/CircuitCiphertext) and the gate's node class
/// (circuit/NodeKinds). A new operation is one row here and its computation in each
/// backend that computes. Raw variants perform the operation alone; the others also
/// perform whatever relinearization and rescaling the scheme needs after it.
#define NORVANTA_HE_CIPHERTEXT_OPERATIONS(X)                                           \
  /* Adds `other` slot-wise into this ciphertext. */                                   \
  X(add, ADD, CIPHERTEXT, AddNode)                                                     \
  X(addRaw, ADD_RAW, CIPHERTEXT, AddRawNode)                                           \
  /* Subtracts `other` slot-wise from this ciphertext. */                              \
  X(sub, SUB, CIPHERTEXT, SubNode)                                                     \
  X(subRaw, SUB_RAW, CIPHERTEXT, SubRawNode)                                           \
  /* Multiplies slot-wise by `other` (then relinearizes and rescales as needed). */    \
  X(multiply, MUL, CIPHERTEXT, MulNode)                                                \
  X(multiplyRaw, MUL_RAW, CIPHERTEXT, MulRawNode)                                      \
  /* Adds the plaintext `other` slot-wise. */                                          \
  X(addPlain, PADD, PLAINTEXT, AddPlainNode)                                           \
  X(addPlainRaw, PADD_RAW, PLAINTEXT, AddPlainRawNode)                                 \
  /* Subtracts the plaintext `other` slot-wise. */                                     \
  X(subPlain, PSUB, PLAINTEXT, SubPlainNode)                                           \
  X(subPlainRaw, PSUB_RAW, PLAINTEXT, SubPlainRawNode)                                 \
  /* Multiplies slot-wise by the plaintext `other` (then rescales as needed). */       \
  X(multiplyPlain, PMUL, PLAINTEXT, MulPlainNode)                                      \
  X(multiplyPlainRaw, PMUL_RAW, PLAINTEXT, MulPlainRawNode)                            \
  /* Squares every slot (then relinearizes and rescales as needed). */                 \
  X(square, SQ, NOTHING, SquareNode)                                                   \
  X(squareRaw, SQ_RAW, NOTHING, SquareRawNode)                                         \
  /* Relinearizes after a raw multiplication. */                                       \
  X(relinearize, RELIN, NOTHING, RelinNode)                                            \
  /* Divides by the last prime of the modulus: one chain index lower; the raw form */  \
  /* without the automatic checks. */                                                  \
  X(rescale, RESC, NOTHING, RescNode)                                                  \
  X(rescaleRaw, RESC_RAW, NOTHING, RescRawNode)                                        \
  /* Conjugates every slot. */                                                         \
  X(conjugate, CONJ, NOTHING, ConjNode)                                                \
  X(conjugateRaw, CONJ_RAW, NOTHING, ConjRawNode)                                      \
  /* Negates every slot. */                                                            \
  X(negate, NEG, NOTHING, NegNode)                                                     \
  /* Rotates the slots left by `offset` (slot i moves to slot i - offset). */          \
  X(rotate, ROTATE, OFFSET, RotateNode)

/// One X(name, GATE, (parameters)) per operation that AbstractCiphertext composes of the
/// operations above and a backend may override, returning nothing. GATE is the gate that
/// records it (Gate::NAME), whose traits the tiles read around it and whose cost a dry run
/// counts for it where the counting context overrides it; NO_GATE for one without a gate
/// of its own, recorded and counted as the operations it performs (if any). Expanded
/// from this list: AbstractCiphertext's virtual declarations (NORVANTA_HE_COMPOSED_VIRTUAL)
/// and the catalogue's COMPOSED_OPERATIONS, whose gates the build checks.
#define NORVANTA_HE_COMPOSED_OPERATIONS(X)                                             \
  /* Adds `scalar` to every slot (encoded at this chain index, then addPlain). */      \
  X(addScalar, Gate::ADD_SCALAR_INT, (int scalar))                                     \
  X(addScalar, Gate::ADD_SCALAR_DOUBLE, (double scalar))                               \
  /* Throws std::runtime_error if the context does not support complex numbers. */     \
  X(addScalar, Gate::ADD_SCALAR_COMPLEX, (const std::complex<double>& scalar))         \
  /* Multiplies every slot by `scalar` (encoded at this chain index, then */           \
  /* multiplyPlain; an int sign-extended to a long). */                                \
  X(multiplyScalar, Gate::MUL_SCALAR_INT, (long scalar))                               \
  X(multiplyScalar, Gate::MUL_SCALAR_INT, (int scalar))                                \
  X(multiplyScalar, Gate::MUL_SCALAR_DOUBLE, (double scalar))                          \
  /* Throws std::runtime_error if the context does not support complex numbers. */     \
  X(multiplyScalar, Gate::MUL_SCALAR_COMPLEX, (const std::complex<double>& scalar))    \
  /* Multiplies every slot by `scalar` with multiplyPlainRaw (complex: throws */       \
  /* std::runtime_error if the context does not support complex numbers). */           \
  X(multiplyScalarRaw, NO_GATE, (double scalar))                                       \
  X(multiplyScalarRaw, NO_GATE, (const std::complex<double>& scalar))                  \
  /* Multiplies every slot by the imaginary unit; keeps the real part of every */      \
  /* slot. Both throw std::runtime_error without complex numbers. */                   \
  X(multiplyImaginaryUnit, Gate::MUL_IMAGINARY_UNIT, ())                               \
  X(nullifyImaginaryPart, Gate::NULLIFY_IMAGINARY_PART, ())                            \
  /* innerSum(1, n, false); throws std::invalid_argument if n < 1. */                  \
  X(innerSum, NO_GATE, (int n))                                                        \
  /* Adds rotations by rot1, 2 rot1, 4 rot1, ... below rot2 (negated when */           \
  /* `reverse`); throws std::invalid_argument if rot1 < 1 or rot2 < 1. */              \
  X(innerSum, NO_GATE, (int rot1, int rot2, bool reverse))                             \
  /* Moves the data to a device; does nothing by default. */                           \
  X(toDevice, Gate::TO_DEVICE, (DeviceType type, int deviceId))                        \
  /* Raises a ciphertext's modulus (the argument is the backend's); throws */          \
  /* std::runtime_error unless the backend provides it. */                             \
  X(remod, NO_GATE, (int chainIndex))                                                  \
  /* Replaces x by the sum of its rotations by 0 .. n-1, most significant bit of n */  \
  /* first; or using only rotations by powers of two. */                               \
  X(sumExpBySquaringLeftToRight, NO_GATE, (int n))                                     \
  X(sumExpBySquaringRightToLeft, NO_GATE, (int n))                                     \
  /* Multiplies the values by `factor` by dividing the recorded scale. */              \
  X(multiplyByChangingScale, NO_GATE, (double factor))

/// What an operation of NORVANTA_HE_CIPHERTEXT_OPERATIONS takes besides the ciphertext, by
/// its ARGUMENT: NORVANTA_HE_PARAMETERS(ARGUMENT) its parameter list on the backends'
/// ciphertexts, NORVANTA_HE_ARGUMENTS(ARGUMENT) the names to pass on (with a leading
/// comma, so that they follow another argument).
#define NORVANTA_HE_PARAMETERS(argument) NORVANTA_HE_PARAMETERS_##argument
#define NORVANTA_HE_PARAMETERS_CIPHERTEXT (const AbstractCiphertext& other)
#define NORVANTA_HE_PARAMETERS_PLAINTEXT (const AbstractPlaintext& other)
#define NORVANTA_HE_PARAMETERS_OFFSET (int offset)
#define NORVANTA_HE_PARAMETERS_NOTHING ()
#define NORVANTA_HE_ARGUMENTS(argument) NORVANTA_HE_ARGUMENTS_##argument
#define NORVANTA_HE_ARGUMENTS_CIPHERTEXT , other
#define NORVANTA_HE_ARGUMENTS_PLAINTEXT , other
#define NORVANTA_HE_ARGUMENTS_OFFSET , offset
#define NORVANTA_HE_ARGUMENTS_NOTHING

#define NORVANTA_HE_CIPHERTEXT_PURE_VIRTUAL(name, gate, argument, node)                \
  virtual void name NORVANTA_HE_PARAMETERS(argument) = 0;
#define NORVANTA_HE_COMPOSED_VIRTUAL(name, gate, parameters) virtual void name parameters;
#define NORVANTA_HE_CIPHERTEXT_OVERRIDE(name, gate, argument, node)                    \
  void name NORVANTA_HE_PARAMETERS(argument) override;
/// In a backend's ciphertext class: the override declaration of every operation of
/// NORVANTA_HE_CIPHERTEXT_OPERATIONS.
#define NORVANTA_HE_CIPHERTEXT_OVERRIDES                                               \
  NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_HE_CIPHERTEXT_OVERRIDE)

namespace norvanta {
namespace heop {

/// A counted operation; the numbers index the simulator's statistics.
enum Counter : int
{
#define NORVANTA_HEOP_COUNTER(name, text) name,
  NORVANTA_HE_COUNTERS(NORVANTA_HEOP_COUNTER)
#undef NORVANTA_HEOP_COUNTER
};

#define NORVANTA_HEOP_ONE(...) +1
constexpr int COUNTER_COUNT = 0 NORVANTA_HE_COUNTERS(NORVANTA_HEOP_ONE);
constexpr int GATE_COUNT = 0 NORVANTA_HE_GATES(NORVANTA_HEOP_ONE);
#undef NORVANTA_HEOP_ONE

/// A circuit gate; the numbers are the order of the list, not a saved form.
enum class Gate : int
{
#define NORVANTA_HEOP_GATE(gate, operands, order, traits, cost) gate,
  NORVANTA_HE_GATES(NORVANTA_HEOP_GATE)
#undef NORVANTA_HEOP_GATE
};

/// What a gate takes.
enum Operands : int
{
  NO_OPERAND,               // an input of the circuit
  ONE_OPERAND,              // one tile (a ciphertext, or the values to encode)
  TWO_CIPHERTEXTS,          // changes the first, reads the second
  CIPHERTEXT_AND_PLAINTEXT, // changes the ciphertext, reads the plaintext
  CIPHERTEXT_PAIR,          // two ciphertexts changed together, one output each
  ANY_OPERANDS,             // any number, none computed on
};

/// Whether a gate's two operands may be swapped.
enum Order : int
{
  ORDERED,
  COMMUTATIVE,
};

/// Whether a gate ends with a rescale, which lowers the chain index by one.
enum ChainIndexMove : int
{
  KEEPS_CHAIN_INDEX,
  LOWERS_CHAIN_INDEX,
};

/// What the tiles do around a gate, declared on its row; a row's traits are a sum of
/// these.
enum Trait : unsigned
{
  NO_TRAITS = 0,
  /// A product whose scale grows and which uses up a chain index (at once or at the
  /// rescale after it): automatic bootstrapping comes first.
  MULTIPLIES = 1,
  /// A product by an integer: priced as a product, but the scale stays and no chain
  /// index is used, so nothing is bootstrapped first.
  MULTIPLIES_EXACTLY = 2,
  /// A result whose mask may vanish (x - x; a product with a plaintext of zeros): it
  /// gets a fresh encryption of zero added when it has none, since a maskless
  /// ciphertext shows its value to whoever holds it.
  MAY_LOSE_MASK = 4,
  ALL_TRAITS = MULTIPLIES | MULTIPLIES_EXACTLY | MAY_LOSE_MASK,
};

constexpr int MAX_COST_COUNTERS = 3;

/// What one run of a gate costs: `size` counted operations, run at the gate's
/// output chain index, or one above it when the gate lowers the chain index.
struct Cost
{
  ChainIndexMove move = KEEPS_CHAIN_INDEX;
  int size = 0;
  Counter counters[MAX_COST_COUNTERS] = {};
};

template <typename... C>
constexpr Cost cost(ChainIndexMove move, C... counters)
{
  static_assert((std::is_same_v<C, Counter> && ...), "a cost lists counted operations");
  static_assert(sizeof...(C) <= MAX_COST_COUNTERS, "raise MAX_COST_COUNTERS");
  return Cost{move, static_cast<int>(sizeof...(C)), {counters...}};
}

/// One row of the gate list.
struct GateRow
{
  const char* name;
  Operands operands;
  Order order;
  /// A sum of Trait values.
  unsigned traits;
  Cost cost;
};

inline constexpr const char* COUNTER_TEXTS[COUNTER_COUNT] = {
#define NORVANTA_HEOP_TEXT(name, text) text,
    NORVANTA_HE_COUNTERS(NORVANTA_HEOP_TEXT)
#undef NORVANTA_HEOP_TEXT
};

inline constexpr GateRow GATES[GATE_COUNT] = {
#define NORVANTA_HEOP_ROW(gate, operands, order, traits, recipe)                       \
  GateRow{#gate, operands, order, traits, cost recipe},
    NORVANTA_HE_GATES(NORVANTA_HEOP_ROW)
#undef NORVANTA_HEOP_ROW
};

/// The row of `g`.
constexpr const GateRow& row(Gate g) { return GATES[static_cast<int>(g)]; }

/// The gate's text in gate lists ("ADD", "ROTATE", ...).
constexpr const char* gateName(Gate g) { return row(g).name; }

/// Whether one run of `g` ends with a rescale, one chain index lower.
constexpr bool lowersChainIndex(Gate g) { return row(g).cost.move == LOWERS_CHAIN_INDEX; }

/// Whether `cost` counts `c`.
constexpr bool counts(const Cost& cost, Counter c)
{
  for (int i = 0; i < cost.size; ++i)
    if (cost.counters[i] == c)
      return true;
  return false;
}

/// Whether one run of `g` counts `c`.
constexpr bool counts(Gate g, Counter c) { return counts(row(g).cost, c); }

/// Whether the row declares `t`.
constexpr bool has(const GateRow& r, Trait t) { return (r.traits & t) != 0; }

/// Whether a gate of row `r` multiplies: automatic bootstrapping comes first.
constexpr bool multiplies(const GateRow& r) { return has(r, MULTIPLIES); }
constexpr bool multiplies(Gate g) { return multiplies(row(g)); }

/// Whether the result of a gate of row `r` may lose its mask: a fresh encryption of zero
/// is added after it when it did.
constexpr bool mayLoseItsMask(const GateRow& r) { return has(r, MAY_LOSE_MASK); }
constexpr bool mayLoseItsMask(Gate g) { return mayLoseItsMask(row(g)); }

/// Whether `cost` counts a product of a ciphertext with anything.
constexpr bool countsAProduct(const Cost& cost)
{
  return counts(cost, MULTIPLY_RAW) || counts(cost, SQUARE_RAW) ||
         counts(cost, MULTIPLY_PLAIN_RAW);
}

/// The first of the `count` rows of `gates` whose cost disagrees with its traits, or null
/// when none does. A row agrees when:
///  - it counts a rescale exactly when it lowers the chain index;
///  - it counts a product exactly when it multiplies, exactly (an integer) or not, and
///    not both; an exact product lowers no chain index;
///  - a row that may lose its mask counts an operation that can cancel it (an addition
///    or subtraction of two ciphertexts, or a product with a plaintext);
///  - the sum or difference of two ciphertexts, and the product of a ciphertext with a
///    plaintext, may lose their mask;
///  - it declares no value outside ALL_TRAITS.
constexpr const char* firstInconsistentGate(const GateRow* gates, int count)
{
  for (int i = 0; i < count; ++i) {
    const GateRow& r = gates[i];
    const bool product = has(r, MULTIPLIES) || has(r, MULTIPLIES_EXACTLY);
    const bool cancels = (r.operands == TWO_CIPHERTEXTS && !product &&
                          (counts(r.cost, ADD_RAW) || counts(r.cost, SUB_RAW))) ||
                         (r.operands == CIPHERTEXT_AND_PLAINTEXT &&
                          counts(r.cost, MULTIPLY_PLAIN_RAW));
    if ((r.cost.move == LOWERS_CHAIN_INDEX) != counts(r.cost, RESCALE_RAW) ||
        countsAProduct(r.cost) != product ||
        (has(r, MULTIPLIES) && has(r, MULTIPLIES_EXACTLY)) ||
        (has(r, MULTIPLIES_EXACTLY) && r.cost.move == LOWERS_CHAIN_INDEX) ||
        mayLoseItsMask(r) != cancels || (r.traits & ~unsigned(ALL_TRAITS)) != 0)
      return r.name;
  }
  return nullptr;
}

static_assert(firstInconsistentGate(GATES, GATE_COUNT) == nullptr,
              "every gate's cost agrees with its traits: a product is priced as one, a "
              "rescale lowers the chain index, and an operation that can cancel its mask says "
              "so");

/// What a ciphertext operation takes besides the ciphertext: the ARGUMENT of its row in
/// NORVANTA_HE_CIPHERTEXT_OPERATIONS.
enum Argument : int
{
  CIPHERTEXT,
  PLAINTEXT,
  OFFSET,
  NOTHING,
};

/// The operands of the gate that records an operation taking `argument`.
constexpr Operands operandsOf(Argument argument)
{
  switch (argument) {
  case CIPHERTEXT:
    return TWO_CIPHERTEXTS;
  case PLAINTEXT:
    return CIPHERTEXT_AND_PLAINTEXT;
  default:
    return ONE_OPERAND;
  }
}

/// One row of the list of ciphertext operations.
struct OperationRow
{
  const char* name;
  Gate gate;
  Argument argument;
};

inline constexpr OperationRow OPERATIONS[] = {
#define NORVANTA_HEOP_OPERATION(name, gate, argument, node) OperationRow{#name, Gate::gate, argument},
    NORVANTA_HE_CIPHERTEXT_OPERATIONS(NORVANTA_HEOP_OPERATION)
#undef NORVANTA_HEOP_OPERATION
};

constexpr int OPERATION_COUNT = static_cast<int>(sizeof(OPERATIONS) / sizeof(OPERATIONS[0]));

/// The first of `count` operation rows that is not whole against the `gateCount` rows of
/// `gates`, or null when every row is: a whole row names a gate of the list that no row
/// before it names, that takes the operands of the row's argument, and that costs at
/// least one counted operation (what a dry run counts for the operation).
constexpr const char* firstIncompleteOperation(const OperationRow* rows, int count,
                                               const GateRow* gates, int gateCount)
{
  for (int i = 0; i < count; ++i) {
    const int g = static_cast<int>(rows[i].gate);
    if (g < 0 || g >= gateCount || gates[g].operands != operandsOf(rows[i].argument) ||
        gates[g].cost.size == 0)
      return rows[i].name;
    for (int j = 0; j < i; ++j)
      if (rows[j].gate == rows[i].gate)
        return rows[i].name;
  }
  return nullptr;
}

static_assert(firstIncompleteOperation(OPERATIONS, OPERATION_COUNT, GATES, GATE_COUNT) == nullptr,
              "every ciphertext operation has a gate of its own that takes its operands and "
              "costs what a dry run counts for it");

/// The gate of an operation of NORVANTA_HE_COMPOSED_OPERATIONS that has none of its own.
inline constexpr Gate NO_GATE = static_cast<Gate>(-1);

/// One row of the list of composed operations (overloads share a name).
struct ComposedRow
{
  const char* name;
  Gate gate;
};

inline constexpr ComposedRow COMPOSED_OPERATIONS[] = {
#define NORVANTA_HEOP_COMPOSED(name, gate, parameters) ComposedRow{#name, gate},
    NORVANTA_HE_COMPOSED_OPERATIONS(NORVANTA_HEOP_COMPOSED)
#undef NORVANTA_HEOP_COMPOSED
};

constexpr int COMPOSED_COUNT =
    static_cast<int>(sizeof(COMPOSED_OPERATIONS) / sizeof(COMPOSED_OPERATIONS[0]));

/// The first of `count` composed rows whose gate is neither NO_GATE nor a gate of the
/// `gateCount` rows of `gates` that takes one operand and counts at least one operation,
/// or null when none is.
constexpr const char* firstIncompleteComposed(const ComposedRow* rows, int count,
                                              const GateRow* gates, int gateCount)
{
  for (int i = 0; i < count; ++i) {
    if (rows[i].gate == NO_GATE)
      continue;
    const int g = static_cast<int>(rows[i].gate);
    if (g < 0 || g >= gateCount || gates[g].operands != ONE_OPERAND ||
        gates[g].cost.size == 0)
      return rows[i].name;
  }
  return nullptr;
}

static_assert(firstIncompleteComposed(COMPOSED_OPERATIONS, COMPOSED_COUNT, GATES, GATE_COUNT) ==
                  nullptr,
              "every composed operation has no gate of its own, or one of one operand that costs "
              "what a dry run counts for it");

/// The text of `c` in measures keys and printed statistics.
/// @throws std::out_of_range for a value that is no counter.
inline const char* counterText(Counter c)
{
  if (c < 0 || c >= COUNTER_COUNT)
    throw std::out_of_range("HE operation counter " + std::to_string(int(c)) +
                            " is out of range [0, " + std::to_string(COUNTER_COUNT - 1) + "]");
  return COUNTER_TEXTS[c];
}

/// The measures key of the time of `c` at `chainIndex` on a `slotCount`-slot
/// context and `device`: "time" (or "time_gpu" on a GPU), the counter's text, the
/// slots and the chain index, joined by ".".
/// @throws std::out_of_range as counterText.
std::string timeKey(Counter c, int chainIndex, int slotCount, DeviceType device);

/// The time stored in `measures` under timeKey.
/// @throws std::runtime_error "RunStats::getOperationTime - key doesn't exists.
///         Key: <key>" if the key is missing.
/// @throws std::out_of_range as counterText.
int64_t measuredTime(const std::map<std::string, int64_t>& measures, Counter c, int chainIndex,
                     int slotCount, DeviceType device);

} // namespace heop
} // namespace norvanta
