/*
 * Builds both tile shapes through one helper, so that a sample vector is laid out as a table with
 * a single column and its rows interleave in the same way.
 */
#include "norvanta/ai/psi_federated_learning/PsiLayouts.h"

#include "norvanta/math/tiletensor/TTDim.h"

namespace norvanta {

namespace {

TTShape columnsShape(int slotCount, int rows, int columns)
{
  TTDim rowsDim(rows, slotCount);
  rowsDim.setInterleaved(true, 1);
  TTShape shape;
  shape.addDim(rowsDim);
  shape.addDim(TTDim(columns, 1));
  return shape;
}

} // namespace

TTShape PsiLayouts::tableShape(int slotCount, int m, int uidBits)
{
  return columnsShape(slotCount, m, uidBits);
}

TTShape PsiLayouts::sampleVectorShape(int slotCount, int n)
{
  return columnsShape(slotCount, n, 1);
}

} // namespace norvanta
