// The HDF5 reader process of H5Parser: opens one file read-only and answers requests
// for its objects on standard input and output (H5ReaderWire.h).
// It runs apart from the library's users because a hostile file can crash the HDF5
// library itself; here that ends only this process, which H5Parser reports.
//
// Usage: norvanta_h5_reader <wire version> <cpu seconds> <memory bytes> <value bytes> <file>

#include "h5reader/H5ReaderWire.h"
#include "norvanta/base/FdPassing.h"
#include "norvanta/base/UniqueFd.h"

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
#include <exception>
#include <new>
#include <stdexcept>
#include <map>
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

// Unmaps a mapping on every way out.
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

// A failure of the HDF5 library other than a missing object: the file is corrupt.
[[noreturn]] void corrupt(const std::string& path, const char* call)
{
  throw std::runtime_error("the file is corrupt: " + std::string(call) + " failed on " + path);
}

// True when an object is under path; false when a link on the way is missing or leads
// nowhere, or the way passes through an object that is no group. Any other failure of
// the library throws: a corrupt file must not read as a missing object.
bool exists(H5::H5File& file, const std::string& path, int hops = 0)
{
  const hid_t id = file.getId();
  std::string prefix = !path.empty() && path[0] == '/' ? "/" : "";
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".")
      continue;
    // What came before must be a group for a link to lead on from it.
    if (!prefix.empty() && prefix != "/") {
      H5O_type_t type = H5O_TYPE_UNKNOWN;
      try {
        type = file.childObjType(prefix);
      } catch (const H5::Exception&) {
        corrupt(prefix, "H5Oget_info");
      }
      if (type != H5O_TYPE_GROUP)
        return false;
    }
    prefix += prefix.empty() || prefix.back() == '/' ? part : "/" + part;
    const htri_t link = H5Lexists(id, prefix.c_str(), H5P_DEFAULT);
    if (link < 0)
      corrupt(prefix, "H5Lexists");
    if (link == 0)
      return false;
    // A link into another file would read whatever file it names, anywhere on the
    // machine: refused, as data sets that map other files are.
    H5L_info_t info{};
    if (H5Lget_info(id, prefix.c_str(), &info, H5P_DEFAULT) < 0)
      corrupt(prefix, "H5Lget_info");
    if (info.type == H5L_TYPE_EXTERNAL)
      throw std::runtime_error("the link " + prefix +
                               " is an external link into another file, which the reader does "
                               "not follow");
    // A soft link's target is walked the same way, so that none hides behind it.
    if (info.type == H5L_TYPE_SOFT) {
      // As many as the library itself follows.
      if (hops >= 16)
        throw std::runtime_error("the soft link " + prefix +
                                 " leads through more than 16 soft links");
      std::string target(info.u.val_size, '\0');
      if (H5Lget_val(id, prefix.c_str(), target.data(), target.size(), H5P_DEFAULT) < 0)
        corrupt(prefix, "H5Lget_val");
      target.resize(std::strlen(target.c_str()));
      // A relative target starts from the group that holds the link.
      const size_t slash = prefix.rfind('/');
      const std::string group = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
      if (!exists(file, !target.empty() && target[0] == '/' ? target : group + target, hops + 1))
        return false;
    }
    // Links are followed: one that leads nowhere names no object.
    const htri_t object = H5Oexists_by_name(id, prefix.c_str(), H5P_DEFAULT);
    if (object < 0)
      corrupt(prefix, "H5Oexists_by_name");
    if (object == 0)
      return false;
  }
  // The root group, for "/" or an empty path.
  return true;
}

void answerExists(H5::H5File& file, const std::string& path)
{
  try {
    put<uint8_t>(exists(file, path) ? h5wire::OK : h5wire::ABSENT);
  } catch (const std::exception& e) {
    replyError(h5wire::RUNTIME_ERROR, e.what());
  }
}

// Sends the number of members of the group under path and the names of the first
// MAX_LISTED, each cut to MAX_TEXT bytes; ABSENT when path names no group.
void answerList(H5::H5File& file, const std::string& path)
{
  try {
    const bool root = path.find_first_not_of("/.") == std::string::npos;
    bool found = false;
    try {
      found = exists(file, path) && (root || file.childObjType(path) == H5O_TYPE_GROUP);
    } catch (const std::runtime_error& e) {
      std::throw_with_nested(std::runtime_error(
          "Listing HDF5 group " + path + " failed: " + e.what()));
    }
    if (!found) {
      put<uint8_t>(h5wire::ABSENT);
      return;
    }
    H5::Group group = file.openGroup(root ? "/" : path);
    const hsize_t count = group.getNumObjs();
    std::vector<std::string> names;
    for (hsize_t i = 0; i < count && names.size() < h5wire::MAX_LISTED; ++i) {
      std::string name = group.getObjnameByIdx(i);
      if (name.size() > h5wire::MAX_TEXT)
        name.resize(h5wire::MAX_TEXT);
      names.push_back(std::move(name));
    }
    put<uint8_t>(h5wire::OK);
    put<uint32_t>(static_cast<uint32_t>(std::min<hsize_t>(count, UINT32_MAX)));
    put<uint32_t>(static_cast<uint32_t>(names.size()));
    for (const std::string& name : names) {
      put<uint32_t>(static_cast<uint32_t>(name.size()));
      writeAll(name.data(), name.size());
    }
  } catch (const H5::Exception& e) {
    replyError(h5wire::RUNTIME_ERROR,
               "Listing HDF5 group " + path + " failed: " + e.getDetailMsg());
  } catch (const std::exception& e) {
    replyError(h5wire::RUNTIME_ERROR, e.what());
  }
}

std::string shapeText(const std::vector<int64_t>& dims)
{
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i)
    text += (i ? ", " : "") + (dims[i] < 0 ? std::string("any") : std::to_string(dims[i]));
  return text + "]";
}

// What a READ asks for beyond the path.
struct Expected
{
  bool any = true;
  std::vector<int64_t> dims;

  bool matches(const std::vector<hsize_t>& found) const
  {
    if (any)
      return true;
    if (found.size() != dims.size())
      return false;
    for (size_t i = 0; i < dims.size(); ++i)
      if (dims[i] >= 0 && static_cast<hsize_t>(dims[i]) != found[i])
        return false;
    return true;
  }
};

// The reader's budgets, which every answer stays within.
struct Budget
{
  uint64_t memoryBytes = 0;
  uint64_t valueBytes = 0;
  // Set when the address-space limit the reader inherits made its own smaller.
  uint64_t inheritedLimit = 0;

  std::string memoryText() const
  {
    std::string text = "the reader's limit of " + std::to_string(memoryBytes) + " bytes";
    if (inheritedLimit > 0)
      text += " (what the address-space limit of " + std::to_string(inheritedLimit) +
              " bytes it inherits, ulimit -v, leaves it)";
    return text;
  }
};

// Reads the data set under path and sends it, the sizes checked before anything is
// allocated.
void readDataSet(H5::H5File& file, const std::string& path, const Expected& expected, const Budget& budget)
{
  if (file.childObjType(path) != H5O_TYPE_DATASET)
    throw std::runtime_error("Reading HDF5 data failed, the object under path " + path +
                             " is not a data set");
  H5::DataSet dataSet = file.openDataSet(path, H5::DSetAccPropList::DEFAULT);
  const H5::DataType type = dataSet.getDataType();
  const H5T_class_t typeClass = type.getClass();
  if (typeClass != H5T_INTEGER && typeClass != H5T_FLOAT) {
    // HDF5's own names of its type classes, as h5dump shows them.
    static const std::map<H5T_class_t, std::string> names = {
        {H5T_TIME, "times"},           {H5T_STRING, "strings"},
        {H5T_BITFIELD, "bit fields"},  {H5T_OPAQUE, "opaque bytes"},
        {H5T_COMPOUND, "compound records"}, {H5T_REFERENCE, "references"},
        {H5T_ENUM, "enumerated values"},    {H5T_VLEN, "variable-length sequences"},
        {H5T_ARRAY, "arrays"}};
    const auto name = names.find(typeClass);
    throw std::runtime_error(
        "Reading HDF5 data failed, the data set under path " + path + " holds " +
        (name != names.end() ? name->second
                             : "values of type class " + std::to_string(static_cast<int>(typeClass))) +
        "; weights are read from data sets of integers or floating-point numbers");
  }
  const H5::DataSpace space = dataSet.getSpace();
  const int rank = space.getSimpleExtentNdims();
  if (rank < 0 || rank > static_cast<int>(h5wire::MAX_RANK))
    throw std::runtime_error("Reading HDF5 data failed, the data set under path " + path + " has " +
                             std::to_string(rank) + " dimensions, expecting at most " +
                             std::to_string(h5wire::MAX_RANK));
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  space.getSimpleExtentDims(dims.data(), nullptr);
  if (!expected.matches(dims))
    throw std::runtime_error("Reading HDF5 data failed, the data set under path " + path + " has the shape " +
                             shapeText(std::vector<int64_t>(dims.begin(), dims.end())) + ", expecting " +
                             shapeText(expected.dims));
  uint64_t numPoints = 1;
  for (hsize_t d : dims)
    if (d > static_cast<hsize_t>(INT_MAX) || __builtin_mul_overflow(numPoints, d, &numPoints))
      throw std::runtime_error("Reading HDF5 data failed, dimension of " + std::to_string(d) +
                               " elements under path " + path + " is too large");
  if (numPoints > static_cast<uint64_t>(INT_MAX))
    throw std::runtime_error("Reading HDF5 data failed, the data set under path " + path + " declares " +
                             std::to_string(numPoints) + " values, more than a tensor holds (" +
                             std::to_string(INT_MAX) + ")");
  // Values kept in files outside this one could be any file of the machine.
  const int externalFiles = dataSet.getCreatePlist().getExternalCount();
  if (externalFiles != 0)
    throw std::runtime_error("Reading HDF5 data failed, the data set under path " + path +
                             " keeps its values in " + std::to_string(externalFiles) +
                             (externalFiles == 1 ? " file" : " files") +
                             " outside the HDF5 file, which the reader does not read");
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
  const uint64_t bytes64 = numPoints * sizeof(double);
  if (bytes64 > budget.valueBytes)
    throw std::runtime_error("Reading HDF5 data failed, the data set under path " + path + " declares " +
                             std::to_string(numPoints) + " values (" + std::to_string(bytes64) +
                             " bytes as doubles), more than the " + std::to_string(budget.valueBytes) +
                             " bytes the caller accepts from one data set");
  // The values go into a sealed memory file that the caller maps: a large data set
  // is not copied through the socket.
  const size_t bytes = static_cast<size_t>(bytes64);
  const auto failed = [&](const char* what) {
    const int err = errno;
    std::string text = "Reading HDF5 data failed under path " + path + ": " + what + " of " +
                       std::to_string(bytes) + " bytes failed: " + std::strerror(err);
    if (err == ENOMEM || err == ENOSPC)
      text += "; the data set needs more memory than " + budget.memoryText();
    return std::runtime_error(text);
  };
  UniqueFd values(::memfd_create("h5values", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!values.valid())
    throw failed("creating the memory file");
  if (::ftruncate(values.get(), static_cast<off_t>(bytes)) != 0)
    throw failed("sizing the memory file");
  if (bytes > 0) {
    Mapping map;
    map.size = bytes;
    map.at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, values.get(), 0);
    if (map.at == MAP_FAILED)
      throw failed("mapping the memory file");
    dataSet.read(map.at, H5::PredType::NATIVE_DOUBLE, H5::DataSpace::ALL, H5::DataSpace::ALL,
                 H5::DSetMemXferPropList::DEFAULT);
  }
  if (::fcntl(values.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    throw std::runtime_error("Reading HDF5 data failed under path " + path + ": the values cannot be sealed");
  put<uint8_t>(h5wire::OK);
  put<uint32_t>(static_cast<uint32_t>(rank));
  for (hsize_t d : dims)
    put<uint64_t>(d);
  if (!sendDescriptor(STDOUT_FILENO, values.get()))
    std::_Exit(0); // the caller is gone
}

void answerRead(H5::H5File& file, const std::string& path, const Expected& expected, const Budget& budget)
{
  // The library's own exceptions derive from no standard one, and a corrupt file raises
  // them from the look-up too: each becomes a sentence that names the path.
  try {
    bool found = false;
    try {
      found = exists(file, path);
    } catch (const std::runtime_error& e) {
      std::throw_with_nested(std::runtime_error(
          "Reading HDF5 data failed under path " + path + ": " + e.what()));
    }
    if (!found)
      throw Missing("Reading HDF5 data failed, missing object under path: " + path);
    readDataSet(file, path, expected, budget);
  } catch (const Missing& e) {
    replyError(h5wire::INVALID_ARGUMENT, e.what());
  } catch (const H5::Exception& e) {
    replyError(h5wire::RUNTIME_ERROR, "Reading HDF5 data failed under path " + path + ": " + e.getDetailMsg());
  } catch (const std::bad_alloc&) {
    replyError(h5wire::RUNTIME_ERROR, "Reading HDF5 data failed under path " + path +
                                          ": the data set needs more memory than " + budget.memoryText());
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

// Reads the shape a READ expects; false when the caller is gone or the form is wrong.
bool readExpected(Expected& expected)
{
  uint32_t rank = 0;
  if (!readAll(&rank, sizeof(rank)))
    return false;
  expected.any = rank == h5wire::ANY_SHAPE;
  if (expected.any)
    return true;
  if (rank > h5wire::MAX_RANK)
    return false;
  expected.dims.assign(rank, 0);
  return readAll(expected.dims.data(), rank * sizeof(int64_t));
}

// Sets the reader's limits before the file is touched; a crash leaves no core file
// behind. The memory limit is on what the reading maps beyond what the process holds
// at start: a build with the address sanitizer has reserved terabytes of address
// space for its shadow by then, and a limit on the total would refuse its first
// mapping. A process cannot raise a hard limit it inherits (ulimit -v on a shared
// machine): the limit stays within it, and the budget shrinks to what it leaves.
bool setLimits(uint64_t cpuSeconds, Budget& budget)
{
  uint64_t mappedAtStart = 0;
  rlimit inherited{};
  if (!addressSpaceInUse(mappedAtStart) || mappedAtStart >= RLIM_INFINITY || getrlimit(RLIMIT_AS, &inherited) != 0)
    return false;
  rlim_t addressSpace =
      budget.memoryBytes >= RLIM_INFINITY - mappedAtStart ? RLIM_INFINITY : mappedAtStart + budget.memoryBytes;
  if (inherited.rlim_max != RLIM_INFINITY && addressSpace > inherited.rlim_max) {
    if (inherited.rlim_max <= mappedAtStart)
      return false;
    addressSpace = inherited.rlim_max;
    budget.memoryBytes = inherited.rlim_max - mappedAtStart;
    budget.inheritedLimit = inherited.rlim_max;
  }
  rlimit cpu{cpuSeconds, cpuSeconds + 1};
  rlimit inheritedCpu{};
  if (getrlimit(RLIMIT_CPU, &inheritedCpu) != 0)
    return false;
  if (inheritedCpu.rlim_max != RLIM_INFINITY) {
    cpu.rlim_max = std::min<rlim_t>(cpu.rlim_max, inheritedCpu.rlim_max);
    cpu.rlim_cur = std::min<rlim_t>(cpu.rlim_cur, cpu.rlim_max);
  }
  const rlimit memory{addressSpace, addressSpace};
  const rlimit core{0, 0};
  return setrlimit(RLIMIT_CPU, &cpu) == 0 && setrlimit(RLIMIT_AS, &memory) == 0 && setrlimit(RLIMIT_CORE, &core) == 0;
}

} // namespace

int main(int argc, char** argv)
{
  uint64_t version = 0, cpuSeconds = 0;
  Budget budget;
  if (argc != 6 || !parseCount(argv[1], version))
    return h5wire::USAGE_EXIT;
  if (version != h5wire::VERSION)
    return h5wire::VERSION_EXIT;
  if (!parseCount(argv[2], cpuSeconds) || !parseCount(argv[3], budget.memoryBytes) ||
      !parseCount(argv[4], budget.valueBytes))
    return h5wire::USAGE_EXIT;
  const std::string fileName = argv[5];
  if (!setLimits(cpuSeconds, budget))
    return h5wire::LIMITS_EXIT;

  H5::Exception::dontPrint();
  // Nor through a soft link: without the class, no external link is traversed at all.
  H5Lunregister(H5L_TYPE_EXTERNAL);
  H5::H5File file;
  try {
    file.openFile(fileName, H5F_ACC_RDONLY, H5::FileAccPropList::DEFAULT);
  } catch (const H5::Exception& e) {
    replyError(h5wire::RUNTIME_ERROR, e.getDetailMsg() + " for " + fileName);
    return 0;
  } catch (const std::exception& e) {
    replyError(h5wire::RUNTIME_ERROR, e.what() + std::string(" for ") + fileName);
    return 0;
  }
  put<uint8_t>(h5wire::OK);
  put<uint32_t>(h5wire::VERSION);

  for (;;) {
    uint8_t op = 0;
    uint32_t length = 0;
    if (!readAll(&op, 1) || !readAll(&length, sizeof(length)) || length > h5wire::MAX_PATH)
      return 0;
    std::string path(length, '\0');
    if (!readAll(path.data(), length))
      return 0;
    if (op == h5wire::EXISTS) {
      answerExists(file, path);
    } else if (op == h5wire::READ) {
      Expected expected;
      if (!readExpected(expected))
        return 0;
      answerRead(file, path, expected, budget);
    } else if (op == h5wire::LIST) {
      answerList(file, path);
    } else {
      return 0;
    }
  }
}
