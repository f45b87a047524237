#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvanta {

class DoubleTensor;
class JsonWrapper;

/// The inputs for which the integer bits of a profile hold every value of its model's
/// encrypted run, as compile found them: per input, the lowest and the highest value of
/// each element of a sample. The encoder that encrypts inputs warns of the rows that
/// leave it before it encrypts them: their values may pass the integer bits and come
/// back wrong by multiples of 2^bits. Empty where compile bounds every input, or none.
struct HeldInputRange
{
  /// The most elements of an input, and inputs, that a load accepts.
  static constexpr int32_t MAX_ELEMENTS = 1 << 24;
  static constexpr int32_t MAX_INPUTS = 1024;
  static constexpr int64_t MAX_TEXT_LENGTH = 4096;

  std::vector<std::vector<double>> low;
  std::vector<std::vector<double>> high;
  /// The integer bits the range is held for.
  int integerBits = -1;
  /// What the range is, in words ("the range of the inputs recorded
  /// (record_value_ranges), widened by 0.42 of their largest magnitude").
  std::string source;

  bool empty() const { return low.empty(); }
  bool operator==(const HeldInputRange& other) const;

  /// Calls visit(sample, element, value) for every element of t: the samples lie along
  /// batchDim (without one the tensor is one sample), and element k of a sample is the
  /// k-th in storage order of the tensor with its batch dimension moved first.
  static void forEachElement(const DoubleTensor& t, std::optional<int> batchDim,
                             const std::function<void(int, int, double)>& visit);

  /// The warning for the rows of `inputs` (each with its batch dimension) with an
  /// element outside the range, naming the rows and, for the first few, the element, its
  /// value and its range; empty when every row lies within it, or for inputs of another
  /// count or size than the range's.
  std::string describeRowsOutside(const std::vector<std::shared_ptr<const DoubleTensor>>& inputs,
                                  const std::vector<std::optional<int>>& batchDims) const;

  /// The binary form: the count of inputs, each input's ends, the bits and the words.
  void save(std::ostream& out) const;
  /// @throws std::runtime_error on a short read, a count above its limit, ends of
  ///         different sizes, an end that is NaN, or a low end above its high end; the
  ///         range is then unchanged.
  void load(std::istream& in);
  /// Under prefix: "count", then "<i>.low" and "<i>.high" (arrays), "bits" and
  /// "source"; nothing for an empty range.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;
  /// Reads what toJson wrote; an absent "count" reads as the empty range.
  /// @throws std::runtime_error as load's checks, or the reader's errors.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

private:
  /// @throws std::runtime_error naming `where` when the ends are not a valid range.
  void validate(const std::string& where) const;
};

} // namespace norvanta
