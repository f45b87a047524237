// Reading a 100 MB weight data set through the weight reader, beside a raw read of the
// same data set with the HDF5 library, and opening a file, which starts the reader's
// process, beside a raw open. Ours reads in the reader's process into a shared memory
// file, then fills a new tensor in its column order; the raw read fills a buffer that
// exists already.

#include "BenchUtils.h"

#include "norvanta/ai/H5Parser.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/math/DoubleTensor.h"

#include <cstdio>
#include <vector>

#ifdef NORVANTA_HAVE_HDF5
#include <H5Cpp.h>
#endif

using namespace norvanta;

int main()
{
#ifndef NORVANTA_HAVE_HDF5
  std::printf("bench_h5_parser: skipped, this build has no HDF5\n");
  return 0;
#else
  const hsize_t dims[2] = {3200, 4096}; // 13.1 M doubles, 100 MB
  const std::string dir = FileUtils::createUniqueTempDir();
  const std::string path = dir + "/weights.h5";
  {
    std::vector<double> values(dims[0] * dims[1]);
    for (size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<double>(i % 1000) * 0.25;
    H5::H5File file(path, H5F_ACC_TRUNC);
    H5::DataSpace space(2, dims);
    file.createDataSet("kernel:0", H5::PredType::NATIVE_DOUBLE, space).write(values.data(),
                                                                            H5::PredType::NATIVE_DOUBLE);
  }
  const H5Parser parser(path);
  H5::H5File raw(path, H5F_ACC_RDONLY);
  std::vector<double> buffer(dims[0] * dims[1]);
  DoubleTensor out;
  bench::printAlternatingComparison(
      "readData of a 100 MB data set:", "ours", [&] { parser.readData("kernel:0", out); }, "raw H5::DataSet::read",
      [&] {
        H5::DataSet set = raw.openDataSet("kernel:0");
        set.read(buffer.data(), H5::PredType::NATIVE_DOUBLE);
      },
      5);
  std::fflush(stdout);
  bench::printAlternatingComparison(
      "opening the file (a reader process started):", "ours", [&] { const H5Parser opened(path); },
      "raw H5::H5File", [&] { H5::H5File file(path, H5F_ACC_RDONLY); }, 5);
  std::fflush(stdout);
  raw.close();
  FileUtils::removeDir(dir);
  return 0;
#endif
}
