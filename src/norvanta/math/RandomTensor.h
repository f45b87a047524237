#pragma once

namespace norvanta {

class DoubleTensor;
class RandUtils;

/// Fills `t` in storage order with uniform values in [min, max) drawn from `rand`;
/// each element is first left at 0 with probability `sparseRate`. The generator is
/// held for the whole fill (RandUtils::Exclusive), so a fixed seed reproduces the same
/// tensor. Every element takes two canonical draws, the sparsity draw and then, unless
/// it stays 0, the value.
/// @throws std::invalid_argument naming the values, before any draw, unless
///         0 <= sparseRate <= 1 and min <= max are finite.
void initRandom(RandUtils& rand, DoubleTensor& t, double min, double max, double sparseRate);

/// initRandom(rand, t, -0.5, 0.5, 0).
void initRandom(RandUtils& rand, DoubleTensor& t);

} // namespace norvanta
