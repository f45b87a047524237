// Fuzz target of the loaders of plain tensors and of the shapes and metadata that
// travel with encrypted tensors. The seeds are saved by the classes themselves.
//
// Selector byte: 0 DoubleTensor, 1 ComplexTensor, 2 PlainShape, 3 TTShape,
// 4 TensorDimensionMapping, 5 HeTensorMetadata.

#include "fuzz/FuzzTarget.h"
#include "norvanta/math/ComplexTensor.h"
#include "norvanta/math/DoubleTensor.h"
#include "norvanta/math/tiletensor/HeTensorMetadata.h"

#include <sstream>

using namespace norvanta;
using namespace norvanta_fuzz;

namespace {

constexpr int LOADERS = 6;

template <class T>
std::string saved(unsigned char selector, const T& x)
{
  std::ostringstream out;
  x.save(out);
  return withSelector(selector, out.str());
}

std::vector<std::string> seeds()
{
  DoubleTensor d({2, 3});
  ComplexTensor c({3, 1, 2});
  for (int i = 0; i < 6; ++i) {
    d.at(i) = 0.5 * i - 1;
    c.at(i) = {0.25 * i, -1.0 * i};
  }
  HeTensorMetadata m;
  m.plainShape = PlainShape({-1, 10}, 0);
  m.tensorDimensionMapping = TensorDimensionMapping::TENSOR_DIM_MAPPING_XB;
  m.ttShape = TTShape({2, 16, 16});
  m.populateSimpleTtShape();
  return {saved(0, d),
          saved(0, DoubleTensor()),
          saved(1, c),
          saved(2, m.plainShape),
          saved(3, m.ttShape),
          saved(4, m.tensorDimensionMapping),
          saved(5, m)};
}

template <class T>
void load(std::istream& in)
{
  T x;
  x.load(in);
}

bool loadOne(const std::string& input)
{
  if (input.empty())
    return false;
  std::istringstream in(input.substr(1));
  switch (static_cast<unsigned char>(input[0]) % LOADERS) {
  case 0:
    load<DoubleTensor>(in);
    break;
  case 1:
    load<ComplexTensor>(in);
    break;
  case 2:
    load<PlainShape>(in);
    break;
  case 3:
    load<TTShape>(in);
    break;
  case 4:
    load<TensorDimensionMapping>(in);
    break;
  default: {
    HeTensorMetadata m;
    m.load(in);
    m.validate(false);
  }
  }
  return true;
}

} // namespace

FuzzTarget norvanta_fuzz::makeFuzzTarget() { return {seeds, loadOne}; }
