#pragma once

#include "norvanta/math/tiletensor/TTShape.h"

namespace norvanta {

/// The tile layouts that the set-intersection parties must agree on, in one place.
namespace PsiLayouts {

/// A hash table of m slots and uidBits bit columns: dim 0 interleaved in tiles of the
/// slot count, dim 1 one bit column per tile.
TTShape tableShape(int slotCount, int m, int uidBits);

/// A vector of n entries, one per sample of the source client: dim 0 interleaved in
/// tiles of the slot count, dim 1 of size 1.
TTShape sampleVectorShape(int slotCount, int n);

} // namespace PsiLayouts

} // namespace norvanta
