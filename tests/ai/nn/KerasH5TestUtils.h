#pragma once

// Weight files in the layout Keras writes: the data sets of layer n under the group
// path n/n, written with the HDF5 C++ interface.

#ifdef NORVANTA_HAVE_HDF5

#include "norvanta/math/DoubleTensor.h"

#include <H5Cpp.h>

#include <map>
#include <string>
#include <vector>

namespace norvanta::testutil {

// Per layer name, its data sets by name ("kernel:0", "bias:0").
using KerasWeights = std::map<std::string, std::map<std::string, DoubleTensor>>;

inline void writeKerasH5(const std::string& path, const KerasWeights& layers)
{
  H5::H5File file(path, H5F_ACC_TRUNC);
  for (const auto& [name, sets] : layers) {
    H5::Group outer = file.createGroup(name);
    H5::Group inner = outer.createGroup(name);
    for (const auto& [setName, tensor] : sets) {
      const std::vector<int> shape = tensor.getShape();
      const std::vector<hsize_t> dims(shape.begin(), shape.end());
      // HDF5 stores row-major; the tensor's own storage is column-major.
      const std::vector<double> values = tensor.getFlattened(false);
      H5::DataSpace space(static_cast<int>(dims.size()), dims.data());
      inner.createDataSet(setName, H5::PredType::NATIVE_DOUBLE, space)
          .write(values.data(), H5::PredType::NATIVE_DOUBLE);
    }
  }
  file.close();
}

} // namespace norvanta::testutil

#endif
