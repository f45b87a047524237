#pragma once

#include <functional>
#include <streambuf>
#include <string>
#include <vector>

// One fuzz target: valid inputs that the target makes itself at run time (no
// corpus is kept in the repository), and one load of an input. Each target source
// defines makeFuzzTarget(); a driver (the plain random-mutation one, or libFuzzer's)
// feeds it inputs.
//
// The first byte of an input selects the loader within the target, so that one
// binary covers a family of loaders and a mutation can move an input to another.
namespace norvanta_fuzz {

struct FuzzTarget
{
  /// Valid inputs, each with its selector byte.
  std::function<std::vector<std::string>()> seeds;
  /// Loads one input. A std::exception is a refusal and fine; anything else, a
  /// sanitizer report or a hang is a finding. Returns whether the input loaded.
  std::function<bool(const std::string& input)> loadOne;
};

FuzzTarget makeFuzzTarget();

/// The target, made once.
inline FuzzTarget& theTarget()
{
  static FuzzTarget target = makeFuzzTarget();
  return target;
}

/// A stream buffer that drops everything: the loaders report refused headers on
/// std::cerr, which over millions of inputs would flood the console or memory.
struct NullBuffer : std::streambuf
{
  int overflow(int c) override { return c == traits_type::eof() ? 0 : c; }
};

/// The selector byte of a loader.
inline std::string withSelector(unsigned char selector, const std::string& bytes)
{
  return std::string(1, static_cast<char>(selector)) + bytes;
}

} // namespace norvanta_fuzz
