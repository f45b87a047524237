#pragma once

#include "norvanta/hebase/HeOperations.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvanta {

class AbstractCiphertext;
class HeConfigRequirement;
class HeContext;

/// How much longer this machine takes over a backend's operations than the machine its
/// measures file was measured on, so that compile prices a run at this machine's speed.
///
/// Beside its table, a backend's measures hold the date the table was measured on
/// (DATE_KEY, yyyymmdd) and a short reference: the CPU time of six core operations
/// (Operation) on the reference context of every slot count the table holds
/// (referenceRequirement), under referenceKey, in nanoseconds, as this class times them
/// but at the speed the table was measured at (the measure programs time the reference
/// and the table's operations side by side and scale the reference by the table). This
/// machine times the same operations on the reference contexts of CALIBRATED_SLOTS only,
/// where they take milliseconds. A timing's ratio is the sum of this machine's times over
/// the sum of the reference's there: the time-weighted ratio, which the costly operations
/// (products, rotations) dominate as they dominate the estimates. Every slot count of a
/// backend runs the same transforms and key switching over longer rings, so the ratio at
/// the small rings stands for the large ones.
///
/// A machine's speed moves with its load (a virtual machine's by 1.7 times within
/// seconds), and one timing catches one moment: three timings a second apart on a loaded
/// machine gave 1.03, 1.57 and 1.05, each the same within 5 % over its own 0.4 s. So the
/// scale is the median of several short timings (TIMINGS), each of every operation in
/// turn and a quarter second apart, and says its spread (the middle half of the timings'
/// ratios); where that spread is wide, the machine is timed again, up to MOST_TIMINGS,
/// and the median taken over all of them.
///
/// This machine's times are kept in the cache folder (getCacheDir), one file per
/// backend, machine and library version, written whole through SafeFileWriter behind a
/// digest that every read checks (in the process's memory where no file can be written).
/// A compile reads them; it times the reference only when no valid file is there, and
/// refresh() times it anew on request. Timing one backend takes about a second and a half
/// (mostly pauses), and up to five where the spread keeps wide; two threads never time at
/// once.
class MeasuresCalibration
{
public:
  /// The reference operations, each one call on a ciphertext at a chain index of at
  /// least 1 (Operations): a copy of it multiplied by another and relinearised, a copy
  /// of its product with a plaintext rescaled, a rotation by one slot, an encoding of a
  /// full vector, an encryption and a decryption.
  enum Operation
  {
    MULTIPLY_RELINEARIZE,
    RESCALE,
    ROTATE,
    ENCODE,
    ENCRYPT,
    DECRYPT,
    NUM_OPERATIONS
  };

  /// The operation's name in the measures' keys ("multiplyRelinearize", "rescale",
  /// "rotate", "encode", "encrypt", "decrypt").
  static const char* operationName(Operation op);

  /// The operations of the measures' table that one call of `op` performs, whose times
  /// add up to the table's price of it: a product copies its operand first (cCopy,
  /// multiplyRaw, relinearize), a rescale too (cCopy, rescaleRaw); the others are one each.
  static std::vector<heop::Counter> tableOperations(Operation op);

  /// "reference.<operation>.<slots>".
  static std::string referenceKey(Operation op, int slots);

  /// "measured_on": the date the table was measured on, as yyyymmdd.
  static const std::string DATE_KEY;

  /// The slot counts this machine times: 1024 and 2048 (rings of 2^11 and 2^12), small
  /// enough that the six operations on both take a fraction of a second, large enough
  /// that an operation's data outgrows a core's first-level cache, as a model's do.
  static const std::vector<int> CALIBRATED_SLOTS;

  /// The requirement of the reference context of `slots` slots: security level 0 (the
  /// context only times), depth 2, 36 fractional and 10 integer bits, one rotation key
  /// (by 1) and no conjugation key.
  static HeConfigRequirement referenceRequirement(int slots);

  /// The reference operations on operands made on a context at one chain index, ready
  /// to be timed one call at a time.
  class Operations
  {
  public:
    /// Operands of `he` (initialised; it must outlive this object) at `chainIndex`.
    /// @throws std::invalid_argument for a chain index below 1 or above the context's
    ///         top, naming it and the range.
    /// @throws as the context's encoding, encryption and products.
    Operations(const HeContext& he, int chainIndex);
    ~Operations();
    Operations(const Operations&) = delete;
    Operations& operator=(const Operations&) = delete;

    /// The CPU time of the process over one call of `op`, in seconds.
    /// @throws std::invalid_argument for an operation outside the six.
    /// @throws as the backend's operation.
    double sample(Operation op);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
  };

  /// One timing of this machine: each reference operation's time on the reference
  /// context of each slot count, in nanoseconds, by operation and slot count.
  using Timing = std::map<std::pair<Operation, int>, int64_t>;

  /// `timings` short timings of the reference operations on `backend`'s reference
  /// contexts of every slot count of CALIBRATED_SLOTS, `pauseMilliseconds` apart, every
  /// OpenMP region on the calling thread alone (OmpSerialGuard). After an untimed call
  /// each, the six operations of every slot count take turns `rounds` times in a timing,
  /// and each gets the median of its calls there (at least 1 ns): a timing holds the
  /// machine's speed of one moment, a few tens of milliseconds, and the pauses (which
  /// take no CPU) spread the moments over a second or more.
  /// @throws std::invalid_argument for timings or rounds below 1, or a negative pause.
  /// @throws std::runtime_error or std::invalid_argument as the backend makes the
  ///         contexts and computes.
  static std::vector<Timing> timeReference(const std::string& backend, int timings, int rounds,
                                           int pauseMilliseconds);

  /// How a backend's measures apply to this machine.
  struct Scale
  {
    /// This machine's reference times over the measures' (2 when it takes twice as
    /// long): the median of the timings' own ratios.
    double factor = 1;
    /// The date of the measures, yyyymmdd; 0 when they hold none.
    int measuredOn = 0;
    /// How many timings the factor is the median of (0: not said).
    int timings = 0;
    /// The spread of the timings' ratios: the lowest and the highest of their middle
    /// half (the quartiles, each of them a timing's own ratio).
    double low = 0;
    double high = 0;

    /// Whether the timings' middle half spreads so wide (its highest more than
    /// WIDE_SPREAD times its lowest) that the factor may be the speed of a passing
    /// moment: the machine is timed again, up to MOST_TIMINGS.
    bool wide() const;

    /// "measures of 2026-12-16, scaled by 2.4 for this machine (the median of 5
    /// timings, the middle half from 2.3 to 2.6)" ("measures of an unknown date, ..."
    /// without a date, and without the spread where no timings are said).
    std::string describe() const;
  };

  /// Timings per timing of this machine, and the most it takes where their spread stays
  /// wide; a spread is wide beyond this ratio of its highest to its lowest.
  static const int TIMINGS;
  static const int MOST_TIMINGS;
  static const double WIDE_SPREAD;

  /// The scale of `timings` against the reference of `measures`: each timing's ratio is
  /// the sum of its times over the sum of the reference's, over the operations and slot
  /// counts both hold (the time-weighted ratio); the factor is their median (of the two
  /// middle ones, their mean) and the spread their quartiles. None where no timing
  /// meets the reference.
  static std::optional<Scale> scaleOf(const std::vector<Timing>& timings,
                                      const std::map<std::string, int64_t>& measures);

  /// The scale of `measures` (backend `backend`'s, its registry name) on this machine,
  /// from the cache, or timed and cached when the cache holds no valid file: one that is
  /// damaged is never trusted (a warning names it, and the reference is timed anew).
  /// None when the measures hold no reference at the calibrated slot counts, or when
  /// timing fails (a warning says why). Where no file can hold the times (no cache
  /// folder, or one that cannot be written), a warning says so and this process keeps
  /// them in memory: its later compiles price at the same speed.
  /// @throws only what a warning handler throws.
  static std::optional<Scale> of(const std::string& backend,
                                 const std::map<std::string, int64_t>& measures);

  /// As of(), but times the reference anew and rewrites the cache whatever it holds (or,
  /// where it cannot be written, replaces the times this process keeps in memory, with
  /// a warning).
  /// @throws as timeReference.
  static std::optional<Scale> refresh(const std::string& backend,
                                      const std::map<std::string, int64_t>& measures);

  /// The registered backends whose measures hold a reference, by registry name.
  static std::vector<std::string> calibratedBackends();

  /// `measures` with every CPU time ("time." keys) multiplied by `factor`, rounded, at
  /// least 1 where it was positive; other figures as they are.
  /// @throws std::invalid_argument for a factor that is not positive and finite.
  static std::map<std::string, int64_t> scaled(const std::map<std::string, int64_t>& measures,
                                               double factor);

  /// The file that holds this machine's times of `backend`, under the cache folder.
  static std::string cacheFile(const std::string& backend);
};

/// Times this machine's speed at `backend`'s reference operations anew and rewrites its
/// cache (MeasuresCalibration::refresh of the backend's own measures), for a machine whose
/// speed changed (other hardware, other load) since compile timed it; returns the scale
/// compile now applies to the backend's measures.
/// @throws std::invalid_argument naming `backend` and the calibrated backends
///         (MeasuresCalibration::calibratedBackends) when it is none of them.
/// @throws as MeasuresCalibration::refresh.
MeasuresCalibration::Scale refreshMeasuresCalibration(const std::string& backend);

} // namespace norvanta
