#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace norvanta {

class CTileTensor;
class TcNode;

/// One node's encrypted output during a forward pass: the tensor, the number of
/// consumer edges that have yet to read it, and when the node finished.
class TcOutputCache
{
public:
  /// Drops the output and expects `consumers` reads.
  void reset(int consumers)
  {
    output.reset();
    remainingConsumers = consumers;
  }
  void set(std::shared_ptr<const CTileTensor> value) { output = std::move(value); }
  bool has() const { return output != nullptr; }
  const std::shared_ptr<const CTileTensor>& get() const { return output; }
  int getRemainingConsumers() const { return remainingConsumers; }

  /// Throws as consume would when `times` consumers could not read the output of owner.
  void checkConsumable(const TcNode& owner, int times) const;
  /// Hands the output to one consumer; the last consumer's read drops the cache's own
  /// reference when `release` is set.
  /// @throws std::runtime_error "Can not consume the output of TcNode <id> because ..."
  ///         when no consumer remains or there is no output.
  std::shared_ptr<const CTileTensor> consume(const TcNode& owner, bool release);

  std::chrono::system_clock::time_point getEndTime() const { return endTime; }
  void setEndTime(std::chrono::system_clock::time_point t) { endTime = t; }

private:
  std::shared_ptr<const CTileTensor> output;
  int32_t remainingConsumers = 0;
  std::chrono::system_clock::time_point endTime{};
};

} // namespace norvanta
