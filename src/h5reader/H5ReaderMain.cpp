// The HDF5 reader process of H5Parser: opens one file read-only and answers requests
// for its objects on standard input and output (norvanta/ai/impl/H5ReaderWire.h).
// It runs apart from the library's users because a hostile file can crash the HDF5
// library itself; here that ends only this process, which H5Parser reports.
//
// Usage: norvanta_h5_reader <cpu seconds> <memory bytes> <file>

#include "norvanta/ai/impl/H5ReaderWire.h"

#include <H5Cpp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using namespace norvanta;

namespace {

// What deflate, the best of the filters HDF5 ships, can gain at most (about 1032:1).
constexpr uint64_t MAX_COMPRESSION_RATIO = 1100;

bool readAll(void* data, size_t n)
{
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = ::read(STDIN_FILENO, p, n);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void writeAll(const void* data, size_t n)
{
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t done = ::write(STDOUT_FILENO, p, n);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      std::_Exit(0); // the caller is gone
    p += done;
    n -= static_cast<size_t>(done);
  }
}

template <typename T>
void put(T value)
{
  writeAll(&value, sizeof(value));
}

// Closes a descriptor and unmaps a mapping on every way out.
struct Fd
{
  int fd = -1;
  ~Fd()
  {
    if (fd >= 0)
      ::close(fd);
  }
};

struct Mapping
{
  void* at = MAP_FAILED;
  size_t size = 0;
  ~Mapping()
  {
    if (at != MAP_FAILED)
      ::munmap(at, size);
  }
};

// Sends a descriptor with one byte of data.
void sendFd(int fd)
{
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ssize_t done;
  do
    done = ::sendmsg(STDOUT_FILENO, &msg, MSG_NOSIGNAL);
  while (done < 0 && errno == EINTR);
  if (done != 1)
    std::_Exit(0); // the caller is gone
}

// Thrown for an object that is missing: the caller's argument, not the file, is wrong.
struct Missing : std::invalid_argument
{
  using std::invalid_argument::invalid_argument;
};

void replyError(h5wire::Status status, std::string text)
{
  if (text.size() > h5wire::MAX_TEXT)
    text.resize(h5wire::MAX_TEXT);
  put<uint8_t>(status);
  put<uint32_t>(static_cast<uint32_t>(text.size()));
  writeAll(text.data(), text.size());
}

bool exists(H5::H5File& file, const std::string& path)
{
  try {
    H5G_stat_t statbuf;
    // Links are followed: one that leads nowhere names no object.
    file.getObjinfo(path, true, statbuf);
    return true;
  } catch (const H5::Exception&) {
    return false;
  }
}

// Reads the data set under path and sends it, the sizes checked before anything is
// allocated.
void readDataSet(H5::H5File& file, const std::string& path)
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
  if (rank < 0 || rank > static_cast<int>(h5wire::MAX_RANK))
    throw std::runtime_error("Reading HDF5 data failed, the data set under path " + path + " has " +
                             std::to_string(rank) + " dimensions, expecting at most " +
                             std::to_string(h5wire::MAX_RANK));
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  space.getSimpleExtentDims(dims.data(), nullptr);
  uint64_t numPoints = 1;
  for (hsize_t d : dims)
    if (d > static_cast<hsize_t>(INT_MAX) || __builtin_mul_overflow(numPoints, d, &numPoints))
      throw std::runtime_error("Reading HDF5 data failed, dimension of " + std::to_string(d) +
                               " elements under path " + path + " is too large");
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
  // The values go into a sealed memory file that the caller maps: a large data set
  // is not copied through the socket.
  const size_t bytes = static_cast<size_t>(numPoints) * sizeof(double);
  Fd values{::memfd_create("h5values", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (values.fd < 0 || ::ftruncate(values.fd, static_cast<off_t>(bytes)) != 0)
    throw std::bad_alloc();
  if (bytes > 0) {
    Mapping map;
    map.size = bytes;
    map.at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, values.fd, 0);
    if (map.at == MAP_FAILED)
      throw std::bad_alloc();
    dataSet.read(map.at, H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, H5::DataSpace::ALL,
                 H5::DSetMemXferPropList::DEFAULT);
  }
  if (::fcntl(values.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    throw std::runtime_error("Reading HDF5 data failed under path " + path + ": the values cannot be sealed");
  put<uint8_t>(h5wire::OK);
  put<uint32_t>(static_cast<uint32_t>(rank));
  for (hsize_t d : dims)
    put<uint64_t>(d);
  sendFd(values.fd);
}

void answerRead(H5::H5File& file, const std::string& path, uint64_t memoryBytes)
{
  // The library's own exceptions derive from no standard one, and a corrupt file raises
  // them from the look-up too: each becomes a sentence that names the path.
  try {
    if (!exists(file, path))
      throw Missing("Reading HDF5 data failed, missing object under path: " + path);
    readDataSet(file, path);
  } catch (const Missing& e) {
    replyError(h5wire::INVALID_ARGUMENT, e.what());
  } catch (const H5::Exception& e) {
    replyError(h5wire::RUNTIME_ERROR, "Reading HDF5 data failed under path " + path + ": " + e.getDetailMsg());
  } catch (const std::bad_alloc&) {
    replyError(h5wire::RUNTIME_ERROR, "Reading HDF5 data failed under path " + path +
                                          ": the data set needs more memory than the reader's limit of " +
                                          std::to_string(memoryBytes) + " bytes");
  } catch (const std::exception& e) {
    replyError(h5wire::RUNTIME_ERROR, e.what());
  }
}

bool parseCount(const char* text, uint64_t& out)
{
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v == 0)
    return false;
  out = v;
  return true;
}

// The bytes of address space the process maps now (VmSize).
bool addressSpaceInUse(uint64_t& bytes)
{
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr)
    return false;
  unsigned long long pages = 0;
  const bool read = std::fscanf(statm, "%llu", &pages) == 1;
  std::fclose(statm);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!read || pageSize <= 0 || __builtin_mul_overflow(pages, static_cast<uint64_t>(pageSize), &bytes))
    return false;
  return true;
}

} // namespace

int main(int argc, char** argv)
{
  uint64_t cpuSeconds = 0, memoryBytes = 0;
  if (argc != 4 || !parseCount(argv[1], cpuSeconds) || !parseCount(argv[2], memoryBytes))
    return 2;
  // The limits hold before the file is touched; a crash leaves no core file behind.
  // The memory limit is on what the reading maps beyond what the process holds at
  // start: a build with the address sanitizer has reserved terabytes of address space
  // for its shadow by then, and a limit on the total would refuse its first mapping.
  uint64_t mappedAtStart = 0;
  if (!addressSpaceInUse(mappedAtStart) || mappedAtStart >= RLIM_INFINITY)
    return 3;
  const rlim_t addressSpace =
      memoryBytes >= RLIM_INFINITY - mappedAtStart ? RLIM_INFINITY : mappedAtStart + memoryBytes;
  const rlimit cpu{cpuSeconds, cpuSeconds + 1};
  const rlimit memory{addressSpace, addressSpace};
  const rlimit core{0, 0};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0 || setrlimit(RLIMIT_AS, &memory) != 0 ||
      setrlimit(RLIMIT_CORE, &core) != 0)
    return 3;

  H5::Exception::dontPrint();
  H5::H5File file;
  try {
    file.openFile(argv[3], H5F_ACC_RDONLY, H5::FileAccPropList::DEFAULT);
  } catch (const H5::Exception& e) {
    replyError(h5wire::RUNTIME_ERROR, e.getDetailMsg());
    return 0;
  } catch (const std::exception& e) {
    replyError(h5wire::RUNTIME_ERROR, e.what());
    return 0;
  }
  put<uint8_t>(h5wire::OK);

  for (;;) {
    uint8_t op = 0;
    uint32_t length = 0;
    if (!readAll(&op, 1) || !readAll(&length, sizeof(length)) || length > h5wire::MAX_PATH)
      return 0;
    std::string path(length, '\0');
    if (!readAll(path.data(), length))
      return 0;
    if (op == h5wire::EXISTS)
      put<uint8_t>(exists(file, path) ? h5wire::OK : h5wire::ABSENT);
    else if (op == h5wire::READ)
      answerRead(file, path, memoryBytes);
    else
      return 0;
  }
}
