#include "norvanta/ai/H5Parser.h"
#include "norvanta/hebase/utils/FileUtils.h"
#include "norvanta/hebase/utils/SafeFileWriter.h"
#include "norvanta/math/DoubleTensor.h"

#ifdef NORVANTA_HAVE_HDF5
#include <H5Cpp.h>
#endif

#include <algorithm>
#include <climits>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace norvanta {

namespace {

#ifdef NORVANTA_HAVE_HDF5

// The platform's HDF5 is built without thread safety: one thread at a time calls it.
std::mutex& hdf5Mutex()
{
  static std::mutex mutex;
  return mutex;
}

// The most dimensions of a weight data set.
constexpr int MAX_RANK = 8;
// What deflate, the best of the filters HDF5 ships, can gain at most (about 1032:1).
constexpr uint64_t MAX_COMPRESSION_RATIO = 1100;

// Removes a temporary directory on every way out of the scope that made it.
class TempDirGuard
{
public:
  explicit TempDirGuard(std::string dir) : dir(std::move(dir)) {}
  ~TempDirGuard()
  {
    try {
      FileUtils::removeDir(dir);
    } catch (const std::exception& e) {
      std::cerr << "Removing the temporary directory " << dir << " failed: " << e.what() << std::endl;
    }
  }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;

private:
  std::string dir;
};

void copyStreamToFile(std::istream& in, const std::string& path)
{
  SafeFileWriter file(path, true);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0)
      file.out().write(buffer.data(), in.gcount());
  }
  if (in.bad())
    throw std::runtime_error("Reading HDF5 from input stream failed: the input stream could not be read");
  file.commit();
}

std::string h5Message(const std::exception& e) { return e.what(); }

// The file holds a matrix row by row and the tensor stores it column by column: copy
// it in square blocks, so that both sides stay in the cache.
void rowMajorToColumnMajor(const double* src, int rows, int cols, double* dst)
{
  const int block = 64;
  for (int i0 = 0; i0 < rows; i0 += block)
    for (int j0 = 0; j0 < cols; j0 += block) {
      const int iEnd = std::min(rows, i0 + block);
      const int jEnd = std::min(cols, j0 + block);
      for (int j = j0; j < jEnd; ++j)
        for (int i = i0; i < iEnd; ++i)
          dst[static_cast<size_t>(j) * rows + i] = src[static_cast<size_t>(i) * cols + j];
    }
}

// Reads the data set under path into out, the sizes checked before anything is allocated.
void readDataSet(H5::H5File& file, const std::string& path, DoubleTensor& out)
{
  if (file.childObjType(path) != H5O_TYPE_DATASET)
    throw std::runtime_error("Reading HDF5 data failed, the object under path " + path +
                             " is not a data set");
  H5::DataSet dataSet = file.openDataSet(path, H5::DSetAccPropList::DEFAULT);
  const H5::DataType type = dataSet.getDataType();
  const H5T_class_t typeClass = type.getClass();
  if (typeClass != H5T_INTEGER && typeClass != H5T_FLOAT)
    throw std::runtime_error("Reading HDF5 data failed, unsupported data type: " +
                             std::to_string(static_cast<int>(typeClass)) + ". Expecting H5T_INTEGER (" +
                             std::to_string(static_cast<int>(H5T_INTEGER)) + ") or H5T_FLOAT (" +
                             std::to_string(static_cast<int>(H5T_FLOAT)) + ")");
  const H5::DataSpace space = dataSet.getSpace();
  const int rank = space.getSimpleExtentNdims();
  if (rank < 0 || rank > MAX_RANK)
    throw std::runtime_error("Reading HDF5 data failed, the data set under path " + path + " has " +
                             std::to_string(rank) + " dimensions, expecting at most " + std::to_string(MAX_RANK));
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  space.getSimpleExtentDims(dims.data(), nullptr);
  std::vector<int> shape;
  uint64_t numPoints = 1;
  for (hsize_t d : dims) {
    if (d > static_cast<hsize_t>(INT_MAX) || __builtin_mul_overflow(numPoints, d, &numPoints))
      throw std::runtime_error("Reading HDF5 data failed, dimension of " + std::to_string(d) +
                               " elements under path " + path + " is too large");
    shape.push_back(static_cast<int>(d));
  }
  if (numPoints > static_cast<uint64_t>(INT_MAX))
    throw std::runtime_error("Reading HDF5 data failed, the data set under path " + path + " declares " +
                             std::to_string(numPoints) + " values, more than a tensor holds (" +
                             std::to_string(INT_MAX) + ")");
  // The declared values must be in the file: its stored bytes, times what compression
  // can gain when the data set is filtered, bound them.
  const uint64_t stored = dataSet.getStorageSize();
  const bool filtered = dataSet.getCreatePlist().getNfilters() > 0;
  const uint64_t elementSize = std::max<uint64_t>(1, type.getSize());
  const uint64_t available = filtered ? stored * MAX_COMPRESSION_RATIO : stored;
  if (numPoints > available / elementSize)
    throw std::runtime_error("Reading HDF5 data failed, the data set under path " + path + " declares " +
                             std::to_string(numPoints) + " values of " + std::to_string(elementSize) +
                             " bytes, but the file holds " + std::to_string(stored) + " bytes of it" +
                             (filtered ? " (compressed)" : ""));
  if (rank == 1)
    shape.push_back(1);
  auto readAll = [&](double* target) {
    dataSet.read(target, H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, H5::DataSpace::ALL,
                 H5::DSetMemXferPropList::DEFAULT);
  };
  DoubleTensor result;
  result.reshape(shape, true, true);
  if (shape.size() == 2) {
    // Every value is written by the read, so the buffer is left uninitialised.
    const std::unique_ptr<double[]> values(new double[numPoints]);
    readAll(values.get());
    rowMajorToColumnMajor(values.get(), shape[0], shape[1], result.data());
  } else {
    std::vector<double> values(numPoints);
    readAll(values.data());
    result.init(values, false);
  }
  out = std::move(result);
}

#else

const char* const NO_HDF5 = "this build of the library has no HDF5 support";

#endif

} // namespace

#ifdef NORVANTA_HAVE_HDF5

struct H5Parser::Impl
{
  // Held through a pointer so that it is closed and released under the lock.
  std::unique_ptr<H5::H5File> file;

  void open(const std::string& path)
  {
    std::lock_guard<std::mutex> lock(hdf5Mutex());
    H5::Exception::dontPrint();
    file = std::make_unique<H5::H5File>();
    file->openFile(path, H5F_ACC_RDONLY, H5::FileAccPropList::DEFAULT);
  }

  ~Impl()
  {
    std::lock_guard<std::mutex> lock(hdf5Mutex());
    if (!file)
      return;
    try {
      file->close();
    } catch (const H5::Exception& e) {
      std::cerr << "Closing an HDF5 file failed: " << e.getDetailMsg() << std::endl;
    }
    file.reset();
  }

  bool exists(const std::string& path) const
  {
    H5::Exception::dontPrint();
    try {
      H5G_stat_t statbuf;
      // Links are followed: one that leads nowhere names no object.
      file->getObjinfo(path, true, statbuf);
      return true;
    } catch (const H5::Exception&) {
      return false;
    }
  }
};

H5Parser::H5Parser(const std::string& path) : impl(std::make_unique<Impl>())
{
  std::ifstream probe =
      FileUtils::openIfstream(path, std::ios_base::binary, std::ios_base::badbit | std::ios_base::failbit);
  try {
    impl->open(path);
  } catch (const H5::Exception& e) {
    std::throw_with_nested(std::runtime_error("Reading HDF5 from input file failed: " + e.getDetailMsg()));
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error("Reading HDF5 from input file failed: " + h5Message(e)));
  } catch (...) {
    throw std::runtime_error("Reading HDF5 from input file failed: unknown exception");
  }
}

H5Parser::H5Parser(std::istream& in) : impl(std::make_unique<Impl>())
{
  const std::string dir = FileUtils::createUniqueTempDir();
  TempDirGuard guard(dir);
  const std::string path = dir + "/tmp.h5";
  copyStreamToFile(in, path);
  // The open file handle keeps the data readable after its name is gone.
  const std::string origin = " (loaded from temporary file " + path + ")";
  try {
    impl->open(path);
  } catch (const H5::Exception& e) {
    std::throw_with_nested(std::runtime_error("Reading HDF5 from input stream failed: " + e.getDetailMsg() + origin));
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error("Reading HDF5 from input stream failed: " + h5Message(e) + origin));
  } catch (...) {
    throw std::runtime_error("Reading HDF5 from input stream failed" + origin);
  }
}

bool H5Parser::objectExists(const std::string& path) const
{
  std::lock_guard<std::mutex> lock(hdf5Mutex());
  return impl->exists(path);
}

void H5Parser::readData(const std::string& path, DoubleTensor& out) const
{
  std::lock_guard<std::mutex> lock(hdf5Mutex());
  if (!impl->exists(path))
    throw std::invalid_argument("Reading HDF5 data failed, missing object under path: " + path);
  // The library's own exceptions derive from no standard one: each becomes a sentence
  // that names the path.
  try {
    readDataSet(*impl->file, path, out);
  } catch (const H5::Exception& e) {
    throw std::runtime_error("Reading HDF5 data failed under path " + path + ": " + e.getDetailMsg());
  }
}

#else

struct H5Parser::Impl
{
};

H5Parser::H5Parser(const std::string& path)
{
  throw std::runtime_error(std::string("Reading HDF5 from input file failed: ") + NO_HDF5);
}

H5Parser::H5Parser(std::istream& in)
{
  throw std::runtime_error(std::string("Reading HDF5 from input stream failed: ") + NO_HDF5);
}

bool H5Parser::objectExists(const std::string&) const { throw std::runtime_error(NO_HDF5); }

void H5Parser::readData(const std::string&, DoubleTensor&) const { throw std::runtime_error(NO_HDF5); }

#endif

H5Parser::~H5Parser() = default;

void H5Parser::parseFC(const std::string& layerPath, DoubleTensor& out) const
{
  readData(layerPath + "/kernel:0", out);
}

void H5Parser::parseFilters(const std::string& layerPath, DoubleTensor& out) const
{
  readData(layerPath + "/kernel:0", out);
}

void H5Parser::parseBias(const std::string& layerPath, DoubleTensor& out) const
{
  readData(layerPath + "/bias:0", out);
}

} // namespace norvanta
