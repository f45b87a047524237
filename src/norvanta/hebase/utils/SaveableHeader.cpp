/*
 * Writes and reads the fields that identify a saved object: magic number, packed version, class
 * name and context id, in that order. Loading checks the first two before it reads on, so a
 * foreign or unsupported file is refused early. The report methods print details to std::cerr and
 * then throw std::runtime_error, so none of them returns to its caller.
 */
#include "norvanta/hebase/utils/SaveableHeader.h"
#include "norvanta/hebase/utils/BinIoUtils.h"
#include "norvanta/hebase/utils/NorvantaVersion.h"

#include "norvanta/hebase/utils/PrintUtils.h"
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace norvanta {

SaveableHeader::SaveableHeader(const std::string& className, int32_t contextId)
    : magic(MAGIC_NUMBER), version(NorvantaVersion::CURRENT_PACKED), className(className),
      contextId(contextId)
{
}

SaveableHeader::SaveableHeader(std::istream& in) { load(in); }

void SaveableHeader::save(std::ostream& out) const
{
  // load() reads the fields in this same order, and the digest of a saved object starts with these
  // bytes, so a change here affects both.
  BinIoUtils::writeUint32(out, magic);
  BinIoUtils::writeUint32(out, version);
  BinIoUtils::writeString(out, className);
  BinIoUtils::writeInt32(out, contextId);
}

void SaveableHeader::load(std::istream& in)
{
  // Read into a copy so a failed load leaves this header as it was.
  SaveableHeader read(*this);
  read.magic = BinIoUtils::readUint32(in);
  read.version = BinIoUtils::readUint32(in);
  // Runs on the copy, so a refused file throws before its class name is read and before this
  // header changes.
  read.verifyMagicNumberAndVersion();
  read.className = BinIoUtils::readString(in, read.maxClassNameLength);
  read.contextId = BinIoUtils::readInt32(in);
  *this = std::move(read);
}

NorvantaVersion SaveableHeader::getNorvantaVersion() const { return NorvantaVersion(version); }

bool SaveableHeader::isVersionSupported() const
{
  // Only a version equal to the current one passes, so older files are refused as well as newer
  // ones.
  return getNorvantaVersion() == NorvantaVersion::getCurrentVersion();
}

void SaveableHeader::verifyMagicNumberAndVersion() const
{
  if (magic != MAGIC_NUMBER)
    reportMagicNumberError();
  if (!isVersionSupported())
    reportVersionError();
}

void SaveableHeader::reportMagicNumberError() const
{
  const std::string msg = "Input file is corrupt, or not an Norvanta file.";
  std::ostringstream found, expected;
  // std::hex stays set on a stream, so the numbers are formatted in local streams and std::cerr
  // keeps its own base.
  found << std::hex << magic;
  expected << std::hex << MAGIC_NUMBER;
  std::cerr << msg << std::endl;
  std::cerr << "First 4 bytes are " << found.str() << "." << std::endl;
  std::cerr << "Norvanta files start with " << expected.str() << "." << std::endl;
  throw std::runtime_error(msg);
}

void SaveableHeader::reportVersionError() const
{
  const std::string msg = "Failed loading object from file: unsupported version.";
  std::cerr << msg << std::endl;
  std::cerr << "Input file version: " << getNorvantaVersion() << "." << std::endl;
  std::cerr << "Current version: " << NorvantaVersion::getCurrentVersion() << "." << std::endl;
  throw std::runtime_error(msg);
}

void SaveableHeader::reportClassNameError(const std::string& expectedClassName) const
{
  // The received name came from the input and may hold control characters, so it is escaped before
  // it reaches the terminal.
  std::cerr << "Loading failed due to a mismatching class name field. Expecting: "
            << expectedClassName << ". Received: " << PrintUtils::escapeNonPrintable(className)
            << ".";
  throw std::runtime_error("loading failed due to a mismatching class name field");
}

void SaveableHeader::reportContextIdError(int32_t contextIdInMemory) const
{
  const std::string msg = "Loading failed due to mismatching contexts.";
  std::cerr << msg << std::endl;
  std::cerr << "The input file belongs to context with id " << contextId << "," << std::endl;
  std::cerr << "while the context in memory has id " << contextIdInMemory << "." << std::endl;
  throw std::runtime_error("loading failed due to mismatching contexts.");
}

} // namespace norvanta
