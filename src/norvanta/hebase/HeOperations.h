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

/// One X(GATE, operands, order, (chain index, counters...)) per circuit gate, in the
/// order of the node kinds. GATE is also the gate's text in gate lists and printed
/// circuits. The operands say what the gate takes, the order whether its two
/// operands commute. The last field is its cost: whether it lowers the chain index
/// by one (a rescale: what comes before it runs one chain index higher), then the
/// counted operations one run of the gate costs; a free gate gives none. A new gate
/// also needs its node class, listed in this order in circuit/NodeKinds.cpp (the
/// build checks both); saved circuits name node classes, not positions here.
#define NORVANTA_HE_GATES(X)                                                           \
  X(READ, NO_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX))                                    \
  X(SET, NO_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, ENCODE))                             \
  X(EXTRACT_MTILE, NO_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX))                           \
  X(ENCODE, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, ENCODE))                         \
  X(BARRIER, ANY_OPERANDS, ORDERED, (KEEPS_CHAIN_INDEX))                               \
  X(SUB, TWO_CIPHERTEXTS, ORDERED, (KEEPS_CHAIN_INDEX, SUB_RAW))                       \
  X(SUB_RAW, TWO_CIPHERTEXTS, ORDERED, (KEEPS_CHAIN_INDEX, SUB_RAW))                   \
  X(ADD, TWO_CIPHERTEXTS, COMMUTATIVE, (KEEPS_CHAIN_INDEX, ADD_RAW))                   \
  X(ADD_RAW, TWO_CIPHERTEXTS, COMMUTATIVE, (KEEPS_CHAIN_INDEX, ADD_RAW))               \
  X(MUL, TWO_CIPHERTEXTS, COMMUTATIVE,                                                 \
    (LOWERS_CHAIN_INDEX, MULTIPLY_RAW, RELINEARIZE, RESCALE_RAW))                      \
  X(MUL_RAW, TWO_CIPHERTEXTS, COMMUTATIVE, (KEEPS_CHAIN_INDEX, MULTIPLY_RAW))          \
  X(PSUB, CIPHERTEXT_AND_PLAINTEXT, ORDERED, (KEEPS_CHAIN_INDEX, SUB_PLAIN_RAW))       \
  X(PSUB_RAW, CIPHERTEXT_AND_PLAINTEXT, ORDERED, (KEEPS_CHAIN_INDEX, SUB_PLAIN_RAW))   \
  X(PADD, CIPHERTEXT_AND_PLAINTEXT, ORDERED, (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))       \
  X(PADD_RAW, CIPHERTEXT_AND_PLAINTEXT, ORDERED, (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))   \
  X(PMUL, CIPHERTEXT_AND_PLAINTEXT, ORDERED,                                           \
    (LOWERS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW, RESCALE_RAW))                             \
  X(PMUL_RAW, CIPHERTEXT_AND_PLAINTEXT, ORDERED, (KEEPS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW)) \
  X(OUTPUT, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX))                                 \
  X(SQ, ONE_OPERAND, ORDERED, (LOWERS_CHAIN_INDEX, SQUARE_RAW, RELINEARIZE, RESCALE_RAW)) \
  X(SQ_RAW, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, SQUARE_RAW))                     \
  X(RELIN, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, RELINEARIZE))                     \
  X(RESC, ONE_OPERAND, ORDERED, (LOWERS_CHAIN_INDEX, RESCALE_RAW))                     \
  X(RESC_RAW, ONE_OPERAND, ORDERED, (LOWERS_CHAIN_INDEX, RESCALE_RAW))                 \
  X(NEG, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, NEGATE))                            \
  X(CONJ, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, CONJUGATE))                        \
  X(CONJ_RAW, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, CONJUGATE))                    \
  X(BOOTSTRAP, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, BOOTSTRAP))                   \
  X(TO_DEVICE, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, TO_DEVICE))                   \
  X(TO_WORKER, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, TO_DEVICE))                   \
  X(FROM_WORKER, NO_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, TO_DEVICE))                  \
  X(SET_CI, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX))                                 \
  X(BOOTSTRAPREAL, CIPHERTEXT_PAIR, ORDERED, (KEEPS_CHAIN_INDEX, BOOTSTRAP_REAL))      \
  X(ROTATE, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, ROTATE))                         \
  X(ADD_SCALAR_INT, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))          \
  X(ADD_SCALAR_DOUBLE, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))       \
  X(ADD_SCALAR_COMPLEX, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, ADD_PLAIN_RAW))      \
  X(MUL_SCALAR_INT, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW))     \
  X(MUL_SCALAR_DOUBLE, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW))  \
  X(MUL_SCALAR_COMPLEX, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, MULTIPLY_PLAIN_RAW)) \
  X(MUL_IMAGINARY_UNIT, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, MULTIPLY_IMAGINARY_UNIT)) \
  X(NULLIFY_IMAGINARY_PART, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX, CONJUGATE, ADD_RAW)) \
  X(SELECTOR, ONE_OPERAND, ORDERED, (KEEPS_CHAIN_INDEX))

/// One X(name, (parameters)) per operation that every backend's ciphertext performs in
/// place, returning nothing: AbstractCiphertext declares each as a pure virtual from this
/// list, and every backend's ciphertext class declares its overrides with
/// NORVANTA_HE_CIPHERTEXT_OVERRIDES, so a new operation is one row here and one definition
/// in each backend. Raw variants perform the operation alone; the others also perform
/// whatever relinearization and rescaling the scheme needs after it.
#define NORVANTA_HE_CIPHERTEXT_OPERATIONS(X)                                           \
  /* Adds `other` slot-wise into this ciphertext. */                                   \
  X(add, (const AbstractCiphertext& other))                                            \
  X(addRaw, (const AbstractCiphertext& other))                                         \
  /* Subtracts `other` slot-wise from this ciphertext. */                              \
  X(sub, (const AbstractCiphertext& other))                                            \
  X(subRaw, (const AbstractCiphertext& other))                                         \
  /* Multiplies slot-wise by `other` (then relinearizes and rescales as needed). */    \
  X(multiply, (const AbstractCiphertext& other))                                       \
  X(multiplyRaw, (const AbstractCiphertext& other))                                    \
  /* Adds the plaintext `other` slot-wise. */                                          \
  X(addPlain, (const AbstractPlaintext& other))                                        \
  X(addPlainRaw, (const AbstractPlaintext& other))                                     \
  /* Subtracts the plaintext `other` slot-wise. */                                     \
  X(subPlain, (const AbstractPlaintext& other))                                        \
  X(subPlainRaw, (const AbstractPlaintext& other))                                     \
  /* Multiplies slot-wise by the plaintext `other` (then rescales as needed). */       \
  X(multiplyPlain, (const AbstractPlaintext& other))                                   \
  X(multiplyPlainRaw, (const AbstractPlaintext& other))                                \
  /* Squares every slot (then relinearizes and rescales as needed). */                 \
  X(square, ())                                                                        \
  X(squareRaw, ())                                                                     \
  /* Relinearizes after a raw multiplication. */                                       \
  X(relinearize, ())                                                                   \
  /* Divides by the last prime of the modulus: one chain index lower; the raw form */  \
  /* without the automatic checks. */                                                  \
  X(rescale, ())                                                                       \
  X(rescaleRaw, ())                                                                    \
  /* Conjugates every slot. */                                                         \
  X(conjugate, ())                                                                     \
  X(conjugateRaw, ())                                                                  \
  /* Negates every slot. */                                                            \
  X(negate, ())                                                                        \
  /* Rotates the slots left by `offset` (slot i moves to slot i - offset). */          \
  X(rotate, (int offset))

#define NORVANTA_HE_CIPHERTEXT_PURE_VIRTUAL(name, parameters) virtual void name parameters = 0;
#define NORVANTA_HE_CIPHERTEXT_OVERRIDE(name, parameters) void name parameters override;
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
#define NORVANTA_HEOP_GATE(gate, operands, order, cost) gate,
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
  Cost cost;
};

inline constexpr const char* COUNTER_TEXTS[COUNTER_COUNT] = {
#define NORVANTA_HEOP_TEXT(name, text) text,
    NORVANTA_HE_COUNTERS(NORVANTA_HEOP_TEXT)
#undef NORVANTA_HEOP_TEXT
};

inline constexpr GateRow GATES[GATE_COUNT] = {
#define NORVANTA_HEOP_ROW(gate, operands, order, recipe)                               \
  GateRow{#gate, operands, order, cost recipe},
    NORVANTA_HE_GATES(NORVANTA_HEOP_ROW)
#undef NORVANTA_HEOP_ROW
};

/// The row of `g`.
constexpr const GateRow& row(Gate g) { return GATES[static_cast<int>(g)]; }

/// The gate's text in gate lists ("ADD", "ROTATE", ...).
constexpr const char* gateName(Gate g) { return row(g).name; }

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
