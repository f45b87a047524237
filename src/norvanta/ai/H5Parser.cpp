/*
 * Reads HDF5 files through a separate reader process, so that a corrupt file can end the reader
 * without ending the caller. A constructor starts the reader on a file, or on a temporary copy of
 * a stream, and waits for its greeting. Each query then locks the mutex, sends one request, and
 * reads a status followed by the payload that status calls for. Array values arrive in a sealed
 * memory file that is checked, mapped and copied into a tensor. Once the reader has failed, later
 * queries repeat the stored reason. Builds without HDF5 throw from the constructors.
 */
#include "norvanta/ai/H5Parser.h"
#include "norvanta/base/ChildProcess.h"
#include "norvanta/base/Directories.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/SafeFileWriter.h"
#include "norvanta/base/UniqueFd.h"
#include "norvanta/math/DoubleTensor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace norvanta {

namespace {

#ifdef NORVANTA_HAVE_HDF5

// Removes a temporary directory on every way out of the scope that made it.
class TempDirGuard
{
public:
  explicit TempDirGuard(std::string dir) : dir(std::move(dir)) {}
  ~TempDirGuard()
  {
    // An exception leaving a destructor would end the process, so a failed removal is only
    // printed.
    try {
      FileUtils::removeDir(dir);
    } catch (const std::exception& e) {
      std::cerr << "Removing the temporary directory " << dir << " failed: " << e.what() << std::endl;
    }
  }
  // A copy would remove the same directory a second time, perhaps while the other guard's scope
  // still uses it.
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
    // The last read is usually short: it sets the stream's fail state but still delivers bytes. An
    // input of 100000 bytes gives one read of 65536 and one of 34464, and the second must be
    // written too.
    if (in.gcount() > 0)
      file.out().write(buffer.data(), in.gcount());
  }
  // Reaching the end sets eofbit and failbit, so badbit alone tells a broken stream from a
  // finished one.
  if (in.bad())
    throw std::runtime_error("Reading HDF5 from input stream failed: the input stream could not be read");
  file.commit();
}

// The file holds a matrix row by row and the tensor stores it column by column: copy
// it in square blocks, so that both sides stay in the cache.
void rowMajorToColumnMajor(const double* src, int rows, int cols, double* dst)
{
  // A block of 64 by 64 doubles takes 32768 bytes on each side. In a matrix of 2 rows and 3
  // columns, element (0, 2) moves from src[2] to dst[4]. With no rows or no columns nothing is
  // read, so src may then be null.
  const int block = 64;
  for (int i0 = 0; i0 < rows; i0 += block)
    for (int j0 = 0; j0 < cols; j0 += block) {
      // Blocks at the lower and right edges are cut to what is left: 100 rows give blocks of 64
      // and 36.
      const int iEnd = std::min(rows, i0 + block);
      const int jEnd = std::min(cols, j0 + block);
      for (int j = j0; j < jEnd; ++j)
        for (int i = i0; i < iEnd; ++i)
          dst[static_cast<size_t>(j) * rows + i] = src[static_cast<size_t>(i) * cols + j];
    }
}

// A memory file of values from the reader, mapped read-only; unmapped and closed on
// every way out.
struct SealedValues
{
  UniqueFd fd;
  // MAP_FAILED, the value mmap itself returns on failure, stands for having no mapping.
  void* at = MAP_FAILED;
  size_t size = 0;

  SealedValues() = default;
  // The source gives up its mapping, so that exactly one of the two objects unmaps it.
  SealedValues(SealedValues&& o) noexcept : fd(std::move(o.fd)), at(o.at), size(o.size) { o.at = MAP_FAILED; }
  SealedValues& operator=(SealedValues&&) = delete;
  ~SealedValues()
  {
    // The mapping goes first; the descriptor is a member and closes after this body.
    if (at != MAP_FAILED)
      ::munmap(at, size);
  }

  // Null for an empty data set, for which receiveValues maps nothing.
  const double* data() const { return at == MAP_FAILED ? nullptr : static_cast<const double*>(at); }
};

// A fresh owner-only directory for a stream's copy: under NORVANTA_TEMP_DIR when it is
// set, else under the system's temporary directory, never in the caller's working
// directory.
std::string createScratchDir()
{
  const std::string system = std::filesystem::temp_directory_path().string();
  if (std::getenv("NORVANTA_TEMP_DIR") != nullptr) {
    // Refused as any other use of the variable refuses it (an empty one included), with
    // the advice true here: unset, the copy goes to the system's temporary directory.
    prepareBaseTempDir("the system's temporary directory (" + system + ")");
    return FileUtils::createUniqueTempDir();
  }
  // mkdtemp replaces the six X characters in place, so pattern holds the real name once it
  // succeeds.
  std::string pattern = system + "/norvanta_h5_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("Reading HDF5 from input stream failed: no temporary directory can be created as " +
                             pattern + ": " + std::strerror(errno));
  return pattern;
}

std::string shapeText(const std::vector<int>& dims)
{
  // A negative extent stands for any size: {-1, 3} becomes "[any, 3]", and no dimensions give
  // "[]".
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i)
    text += (i ? ", " : "") + (dims[i] < 0 ? std::string("any") : std::to_string(dims[i]));
  return text + "]";
}

// The address-space limit this process runs under, which the reader inherits; 0 for
// none.
uint64_t inheritedAddressSpaceLimit()
{
  rlimit limit{};
  // The hard limit is what counts, since an unprivileged process cannot raise its soft limit above
  // it. A failed query is treated as no limit.
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_max == RLIM_INFINITY)
    return 0;
  return limit.rlim_max;
}

#else

const char* const NO_HDF5 = "this build of the library has no HDF5 support";

#endif

// Both constructors call this first, with or without HDF5 support, so bad limits give the same
// error before a file is opened or a process started.
void checkLimits(const H5ReadLimits& limits)
{
  if (limits.cpuSeconds < 1 || limits.wallSeconds < 1)
    throw std::invalid_argument("The HDF5 reader's time limits must be at least 1 second, got " +
                                std::to_string(limits.cpuSeconds) + " s of processor time and " +
                                std::to_string(limits.wallSeconds) + " s to answer");
  // 32 shifted left by 20 bits is the 33554432 of the message.
  if (limits.memoryBytes < (uint64_t(32) << 20))
    throw std::invalid_argument("The HDF5 reader's memory limit must be at least 33554432 bytes, got " +
                                std::to_string(limits.memoryBytes));
  if (limits.valueBytes < sizeof(double))
    throw std::invalid_argument("The bytes of values accepted from one HDF5 data set must be at least 8, got " +
                                std::to_string(limits.valueBytes));
}

#ifdef NORVANTA_HAVE_HDF5

// Raises `error`, which rests on the reader's refusal of a request, with the refusal,
// and its status on the wire, nested as its cause.
template <class Error>
[[noreturn]] void raiseOnRefusal(const Error& error, h5wire::Status status, const std::string& text)
{
  // throw_with_nested nests the exception being handled at that moment, so the refusal has to be
  // thrown and caught first. The result still derives from Error, so a handler for that type
  // catches it, and std::rethrow_if_nested gets at the refusal.
  try {
    throw H5ReaderRefusal(status, text);
  } catch (const H5ReaderRefusal&) {
    std::throw_with_nested(error);
  }
}

#endif

} // namespace

H5ReaderRefusal::~H5ReaderRefusal() = default;

#ifdef NORVANTA_HAVE_HDF5

struct H5Parser::Impl
{
  // A query holds this from its request to the last byte of the answer; interleaved requests would
  // mix up their answers. The helpers below do not lock, and start needs no lock because the
  // object is still under construction.
  std::mutex mutex;
  // Kept after the start, because deadlines, failure texts and the size check in readData use
  // them.
  H5ReadLimits limits;
  // What is read, for the texts: "file <path>" or "input stream (loaded from ...)".
  std::string source;
  std::unique_ptr<ChildProcess> child;
  // Why the reader is gone, once it is.
  std::string failure;
  // Whether the reader has answered its start.
  bool started = false;

  ChildProcess::Deadline deadline() const
  {
    // An absolute time, so a query that takes it once and passes it on bounds its whole answer,
    // not each read. The steady clock is unaffected by changes of the system time.
    return std::chrono::steady_clock::now() + std::chrono::seconds(limits.wallSeconds);
  }

  // Stops the reader and keeps why, for this and every later call.
  [[noreturn]] void fail(const std::string& prefix, const std::string& how)
  {
    child->stop();
    // Stored without the prefix, so that ask can put the prefix of a later call in front of it.
    failure = "the HDF5 reader process of " + source + " " + how;
    throw std::runtime_error(prefix + failure);
  }

  [[noreturn]] void failRead(const std::string& prefix, ChildProcess::ReadResult result)
  {
    // A reader that timed out may still be running, so it has no exit status to explain; fail
    // stops it.
    if (result == ChildProcess::ReadResult::TIMED_OUT)
      fail(prefix, "gave no answer within " + std::to_string(limits.wallSeconds) +
                       " s and was stopped; the file is corrupt, hostile or too large for its limits");
    // The ending is collected before the signal and exit status are examined. fail stops the child
    // again, so stop has to accept a reader that is already gone. The cases below run from the
    // most specific to the general one.
    const std::string ending = child->stop();
    // SIGXCPU is the signal the kernel sends a process that reaches its soft limit of processor
    // time.
    if (child->endingSignal() == SIGXCPU)
      fail(prefix, "reached its limit of " + std::to_string(limits.cpuSeconds) +
                       " s of processor time; the file is corrupt, hostile or too large for its limits");
    const int status = child->exitStatus();
    // These exit codes are read as a mismatch of programs only before the greeting; after it the
    // two sides have already agreed on a version.
    if (!started && (status == h5wire::USAGE_EXIT || status == h5wire::VERSION_EXIT))
      fail(prefix, ending + " at its start: the program " + getH5ReaderProgram() +
                       " does not speak wire version " + std::to_string(h5wire::VERSION) +
                       " of this library (NORVANTA_H5_READER may name another build's program)");
    const uint64_t inherited = inheritedAddressSpaceLimit();
    const std::string inheritedText =
        "the address-space limit of " + std::to_string(inherited) + " bytes that it inherits (ulimit -v)";
    if (!started && status == h5wire::LIMITS_EXIT)
      fail(prefix, ending + " at its start: it cannot set its limits" +
                       (inherited > 0 ? "; " + inheritedText + " leaves it no room, raise that limit" : ""));
    // Running out of inherited address space can end the reader by a signal just as a corrupt file
    // can, so the text names both causes.
    if (inherited > 0 && child->endingSignal() != 0)
      fail(prefix, ending + "; the file is corrupt or hostile, or the reader reached " + inheritedText);
    fail(prefix, ending + "; the file is corrupt or hostile");
  }

  [[noreturn]] void malformed(const std::string& prefix, const std::string& what)
  {
    // After an answer that breaks the protocol, the place where the next one begins is unknown, so
    // the reader is stopped and not asked again.
    fail(prefix, "sent a malformed answer (" + what + ")");
  }

  void receive(void* data, size_t n, ChildProcess::Deadline until, const std::string& prefix)
  {
    // Either all n bytes arrive or this throws, so callers can use the data without checking a
    // count.
    const ChildProcess::ReadResult result = child->read(data, n, until);
    if (result != ChildProcess::ReadResult::OK)
      failRead(prefix, result);
  }

  std::string receiveText(ChildProcess::Deadline until, const std::string& prefix)
  {
    uint32_t length = 0;
    receive(&length, sizeof(length), until, prefix);
    // Checked before the string is allocated, since a 32-bit length could ask for up to 4 GiB.
    if (length > h5wire::MAX_TEXT)
      malformed(prefix, "a text of " + std::to_string(length) + " bytes, more than " +
                            std::to_string(h5wire::MAX_TEXT));
    std::string text(length, '\0');
    receive(text.data(), length, until, prefix);
    return text;
  }

  // The values of a data set: a memory file that the reader sealed, of exactly count
  // doubles, mapped read-only. The seals keep the reader from shrinking it under the
  // mapping, which would end this process at the first read past its end.
  SealedValues receiveValues(uint64_t count, ChildProcess::Deadline until, const std::string& prefix)
  {
    int received = -1;
    const ChildProcess::ReadResult result = child->readDescriptor(received, until);
    if (result != ChildProcess::ReadResult::OK)
      failRead(prefix, result);
    SealedValues values;
    // Ownership is taken before any check, so each throw below closes the descriptor.
    values.fd.reset(received);
    if (received < 0)
      malformed(prefix, "no memory file");
    struct stat st;
    // The seals are read before the size: once the file is sealed against shrinking and growing,
    // the size that fstat then reports cannot change. A descriptor that does not support seals
    // gives -1, which is refused below.
    const int seals = ::fcntl(received, F_GET_SEALS);
    const int needed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fstat(received, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != count * sizeof(double))
      malformed(prefix, "a memory file of another size than " + std::to_string(count) + " values");
    if (seals < 0 || (seals & needed) != needed)
      malformed(prefix, "a memory file that is not sealed");
    values.size = count * sizeof(double);
    // mmap refuses a length of 0, so an empty data set keeps MAP_FAILED and data() returns null.
    if (values.size > 0) {
      values.at = ::mmap(nullptr, values.size, PROT_READ, MAP_SHARED, received, 0);
      // This failure lies in the calling process, and the answer has been read to its end, so the
      // reader is kept for further queries.
      if (values.at == MAP_FAILED)
        throw std::runtime_error(prefix + "the values of " + std::to_string(values.size) + " bytes from " + source +
                                 " cannot be mapped: " + std::strerror(errno));
    }
    return values;
  }

  // Sends a request (for READ with the shape it expects) and returns the status of its
  // answer.
  uint8_t ask(h5wire::Op op, const std::string& path, ChildProcess::Deadline until, const std::string& prefix,
              const ExpectedShape& expected = std::nullopt)
  {
    // HDF5 takes a path up to its first NUL: another object would be read.
    FileUtils::checkPath(path);
    // A reader that has failed is never asked again; the first reason is repeated.
    if (!failure.empty())
      throw std::runtime_error(prefix + failure);
    // Refused before a byte is sent, as is an expected shape of too many dimensions below, so the
    // reader stays in step for the next query.
    if (path.size() > h5wire::MAX_PATH)
      throw std::invalid_argument(prefix + "the path has " + std::to_string(path.size()) +
                                  " bytes, more than " + std::to_string(h5wire::MAX_PATH));
    const uint8_t code = op;
    const uint32_t length = static_cast<uint32_t>(path.size());
    std::vector<int64_t> extents;
    // Without an expected shape this marker goes out in place of a rank, and no extents follow it.
    uint32_t rank = h5wire::ANY_SHAPE;
    if (expected) {
      if (expected->size() > h5wire::MAX_RANK)
        throw std::invalid_argument(prefix + "the expected shape has " + std::to_string(expected->size()) +
                                    " dimensions, more than " + std::to_string(h5wire::MAX_RANK));
      // Negative extents are sent as they are and mean any size.
      extents.assign(expected->begin(), expected->end());
      rank = static_cast<uint32_t>(extents.size());
    }
    // On the wire come one byte of operation, four of path length and the path without a NUL; READ
    // adds a four-byte rank and eight bytes per extent. Reading "/a/bias:0" with the shape {-1, 3}
    // sends 1 + 4 + 9 + 4 + 16 = 34 bytes.
    bool sent = child->write(&code, 1) && child->write(&length, sizeof(length)) &&
                child->write(path.data(), path.size());
    if (op == h5wire::READ)
      sent = sent && child->write(&rank, sizeof(rank)) &&
             child->write(extents.data(), extents.size() * sizeof(int64_t));
    // A failed write is handled as an ended reader, so the error tells how it ended.
    if (!sent)
      failRead(prefix, ChildProcess::ReadResult::ENDED);
    uint8_t status = 0;
    receive(&status, 1, until, prefix);
    return status;
  }

  // Starts the reader on file and waits for it to open the file.
  void start(const std::string& file, const H5ReadLimits& readLimits, const std::string& prefix,
             const std::string& suffix)
  {
    // Stored first, because deadline and the failure texts read them from here on.
    limits = readLimits;
    try {
      // The arguments are positional and their order is part of the contract with the reader. The
      // wall-clock limit is not among them; it is enforced on this side by the deadlines.
      child = std::make_unique<ChildProcess>(
          getH5ReaderProgram(),
          std::vector<std::string>{std::to_string(h5wire::VERSION), std::to_string(limits.cpuSeconds),
                                   std::to_string(limits.memoryBytes), std::to_string(limits.valueBytes), file});
    } catch (const std::exception& e) {
      std::throw_with_nested(std::runtime_error(prefix + "the HDF5 reader program does not start: " + e.what() +
                                                suffix));
    }
    // A failure of the reader process names the source, which holds the suffix already;
    // the reader's own refusal names the file it opened, so the suffix follows it.
    uint8_t status = 0;
    receive(&status, 1, deadline(), prefix);
    if (status == h5wire::RUNTIME_ERROR) {
      const std::string text = receiveText(deadline(), prefix);
      // failure is left empty here: the constructor is about to throw, so no object remains that
      // could be queried.
      child->stop();
      raiseOnRefusal(std::runtime_error(prefix + text + suffix), h5wire::RUNTIME_ERROR, text);
    }
    if (status != h5wire::OK)
      malformed(prefix, "status " + std::to_string(status));
    uint32_t version = 0;
    receive(&version, sizeof(version), deadline(), prefix);
    // The greeting is an OK status followed by the version, which catches a program that accepted
    // the arguments but answers in another format.
    if (version != h5wire::VERSION)
      fail(prefix, "speaks wire version " + std::to_string(version) + ", this library version " +
                       std::to_string(h5wire::VERSION) + " (NORVANTA_H5_READER may name another build's program)");
    started = true;
  }
};

H5Parser::H5Parser(const std::string& path, const H5ReadLimits& limits) : impl(std::make_unique<Impl>())
{
  checkLimits(limits);
  // Opening the file here first lets a missing or unreadable path fail in this process, before a
  // reader is started.
  std::ifstream probe =
      FileUtils::openIfstream(path, std::ios_base::binary, std::ios_base::badbit | std::ios_base::failbit);
  // Set before start, whose failure texts name the source.
  impl->source = "file " + path;
  impl->start(path, limits, "Reading HDF5 from input file failed: ", "");
}

H5Parser::H5Parser(std::istream& in, const H5ReadLimits& limits) : impl(std::make_unique<Impl>())
{
  checkLimits(limits);
  const std::string dir = createScratchDir();
  // Created before the copy, so the directory also goes away when copying or starting throws.
  TempDirGuard guard(dir);
  const std::string path = dir + "/tmp.h5";
  copyStreamToFile(in, path);
  // The reader's open file keeps the data readable after its name is gone.
  const std::string origin = " (loaded from temporary file " + path + ")";
  impl->source = "an input stream" + origin;
  // start returns after the reader has reported the file as open, so the guard may remove the name
  // when this scope ends.
  impl->start(path, limits, "Reading HDF5 from input stream failed: ", origin);
}

bool H5Parser::objectExists(const std::string& path) const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  const std::string prefix = "Looking up HDF5 object " + path + " failed: ";
  const ChildProcess::Deadline until = impl->deadline();
  const uint8_t status = impl->ask(h5wire::EXISTS, path, until, prefix);
  // A refusal is a complete answer, so the reader keeps running and the next query can use it.
  if (status == h5wire::RUNTIME_ERROR) {
    const std::string text = impl->receiveText(until, prefix);
    raiseOnRefusal(std::runtime_error("Looking up HDF5 object " + path + " in " + impl->source + " failed: " + text),
                   h5wire::RUNTIME_ERROR, text);
  }
  // ABSENT is a normal result here and becomes false; any status beyond the known ones breaks the
  // protocol.
  if (status != h5wire::OK && status != h5wire::ABSENT)
    impl->malformed(prefix, "status " + std::to_string(status));
  return status == h5wire::OK;
}

std::optional<H5Parser::GroupMembers> H5Parser::listGroup(const std::string& path) const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  const std::string prefix = "Listing HDF5 group " + path + " failed: ";
  const ChildProcess::Deadline until = impl->deadline();
  const uint8_t status = impl->ask(h5wire::LIST, path, until, prefix);
  if (status == h5wire::RUNTIME_ERROR) {
    const std::string text = impl->receiveText(until, prefix);
    raiseOnRefusal(std::runtime_error("Listing HDF5 group " + path + " in " + impl->source +
                                      " failed: " + text),
                   h5wire::RUNTIME_ERROR, text);
  }
  // An absent group gives an empty optional, whereas a group without members gives a count of 0
  // and no names.
  if (status == h5wire::ABSENT)
    return std::nullopt;
  if (status != h5wire::OK)
    impl->malformed(prefix, "status " + std::to_string(status));
  uint32_t count = 0, listed = 0;
  impl->receive(&count, sizeof(count), until, prefix);
  impl->receive(&listed, sizeof(listed), until, prefix);
  // The reader may name fewer members than the group has, so names can be shorter than count, but
  // never longer.
  if (listed > h5wire::MAX_LISTED || listed > count)
    impl->malformed(prefix,
                    std::to_string(listed) + " names of " + std::to_string(count) + " members");
  GroupMembers members;
  members.count = count;
  for (uint32_t i = 0; i < listed; ++i)
    members.names.push_back(impl->receiveText(until, prefix));
  return members;
}

void H5Parser::readData(const std::string& path, DoubleTensor& out, const ExpectedShape& expected) const
{
  std::lock_guard<std::mutex> lock(impl->mutex);
  const std::string prefix = "Reading HDF5 data failed under path " + path + ": ";
  const ChildProcess::Deadline until = impl->deadline();
  const uint8_t status = impl->ask(h5wire::READ, path, until, prefix, expected);
  // The status decides the exception type, so a caller can tell an unsuitable request from a
  // failed read.
  if (status == h5wire::INVALID_ARGUMENT) {
    const std::string text = impl->receiveText(until, prefix);
    raiseOnRefusal(std::invalid_argument(text), h5wire::INVALID_ARGUMENT, text);
  }
  if (status == h5wire::RUNTIME_ERROR) {
    const std::string text = impl->receiveText(until, prefix);
    raiseOnRefusal(std::runtime_error(text), h5wire::RUNTIME_ERROR, text);
  }
  if (status != h5wire::OK)
    impl->malformed(prefix, "status " + std::to_string(status));

  // The form is checked before anything is allocated: the rank, each extent, the shape
  // asked for, and the count against what a tensor, the reader's memory limit and the
  // caller's bound on values hold.
  uint32_t rank = 0;
  impl->receive(&rank, sizeof(rank), until, prefix);
  if (rank > h5wire::MAX_RANK)
    impl->malformed(prefix, std::to_string(rank) + " dimensions");
  std::vector<uint64_t> dims(rank);
  impl->receive(dims.data(), dims.size() * sizeof(uint64_t), until, prefix);
  std::vector<int> shape;
  uint64_t count = 1;
  for (uint64_t d : dims) {
    // Extents of 50000 and 50000 multiply to 2500000000, above INT_MAX, and are refused. Each
    // extent is also checked by itself: after a 0 the product stays 0 and would let a huge extent
    // through to the cast below.
    if (d > static_cast<uint64_t>(INT_MAX) || __builtin_mul_overflow(count, d, &count) ||
        count > static_cast<uint64_t>(INT_MAX) || count > impl->limits.memoryBytes / sizeof(double) ||
        count > impl->limits.valueBytes / sizeof(double))
      impl->malformed(prefix, "a data set of extent " + std::to_string(d) + " beyond what it can hold");
    shape.push_back(static_cast<int>(d));
  }
  // The reader was sent the shape too, but its answer is compared again here. {-1, 3} accepts 7 by
  // 3, yet not 7 by 3 by 1, since the ranks must be equal.
  if (expected) {
    bool matches = expected->size() == shape.size();
    for (size_t i = 0; matches && i < shape.size(); ++i)
      matches = (*expected)[i] < 0 || (*expected)[i] == shape[i];
    if (!matches)
      impl->malformed(prefix, "a data set of the shape " + shapeText(shape) + " where " + shapeText(*expected) +
                                  " was asked for");
  }
  // A vector becomes a matrix of one column. This comes after the comparison, so a caller
  // expecting 5 values passes {5}, not {5, 1}.
  if (rank == 1)
    shape.push_back(1);
  const SealedValues values = impl->receiveValues(count, until, prefix);
  try {
    // Filled apart from out, which is replaced in the last step and so stays unchanged if anything
    // here throws.
    DoubleTensor result;
    result.reshape(shape, true, true);
    // A matrix is copied straight from the mapping. The other ranks pass through a temporary
    // vector, which needs another 8 bytes per value while it lives.
    if (rank == 2)
      rowMajorToColumnMajor(values.data(), shape[0], shape[1], result.data());
    else
      result.init(std::vector<double>(values.data(), values.data() + count), false);
    out = std::move(result);
  } catch (const std::bad_alloc&) {
    // The whole answer has been received by now, so running out of memory here does not put the
    // reader out of step.
    throw std::runtime_error(prefix + "the " + std::to_string(count) + " values (" +
                             std::to_string(count * sizeof(double)) + " bytes) read from " + impl->source +
                             " cannot be allocated");
  }
}

#else

// Empty, but still defined, so that impl has a complete type to destroy in this build too.
struct H5Parser::Impl
{
};

H5Parser::H5Parser(const std::string& path, const H5ReadLimits& limits)
{
  checkLimits(limits);
  throw std::runtime_error(std::string("Reading HDF5 from input file failed: ") + NO_HDF5);
}

H5Parser::H5Parser(std::istream& in, const H5ReadLimits& limits)
{
  checkLimits(limits);
  throw std::runtime_error(std::string("Reading HDF5 from input stream failed: ") + NO_HDF5);
}

// The constructors of this build always throw, so this and the queries below mainly keep the
// class's interface defined.
bool H5Parser::objectExists(const std::string&) const { throw std::runtime_error(NO_HDF5); }

std::optional<H5Parser::GroupMembers> H5Parser::listGroup(const std::string&) const
{
  throw std::runtime_error(NO_HDF5);
}

void H5Parser::readData(const std::string&, DoubleTensor&, const ExpectedShape&) const
{
  throw std::runtime_error(NO_HDF5);
}

#endif

// Defaulted after both forms of Impl, because deleting impl needs the complete type.
H5Parser::~H5Parser() = default;

void H5Parser::parseFC(const std::string& layerPath, DoubleTensor& out, const ExpectedShape& expected) const
{
  // layerPath comes without a trailing slash: "/dense/dense" reads "/dense/dense/kernel:0".
  readData(layerPath + "/kernel:0", out, expected);
}

void H5Parser::parseFilters(const std::string& layerPath, DoubleTensor& out, const ExpectedShape& expected) const
{
  // Reads the same member as parseFC; the rank of the stored data, or the expected shape, tells
  // filters from a plain matrix.
  readData(layerPath + "/kernel:0", out, expected);
}

void H5Parser::parseBias(const std::string& layerPath, DoubleTensor& out, const ExpectedShape& expected) const
{
  // A bias stored as a vector of n values comes out as n by 1, through the rule for rank 1 in
  // readData.
  readData(layerPath + "/bias:0", out, expected);
}

} // namespace norvanta
