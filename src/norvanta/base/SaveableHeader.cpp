/*
 * Writes and reads the preamble of a saved object and turns a mismatch into an exception. A header
 * built from a class name and context id takes the current packed version, while one built from a
 * stream is filled by load, which refuses a wrong magic number or version by itself. The class
 * name and context id are read but not compared here; their report methods serve a caller that has
 * found a mismatch.
 */
#include "norvanta/base/SaveableHeader.h"
#include "norvanta/base/BinIoUtils.h"
#include "norvanta/base/ContextKinds.h"
#include "norvanta/base/NorvantaVersion.h"

#include "norvanta/base/PrintUtils.h"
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
  // The order and widths must match the reads in load, since no field is tagged.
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
  // Checked before the string is read, so that bytes of a foreign file or another version are not
  // taken for a class name.
  read.verifyMagicNumberAndVersion();
  read.className = BinIoUtils::readString(in, read.maxClassNameLength);
  read.contextId = BinIoUtils::readInt32(in);
  *this = std::move(read);
}

NorvantaVersion SaveableHeader::getNorvantaVersion() const { return NorvantaVersion(version); }

bool SaveableHeader::isVersionSupported() const
{
  // Equality, not a minimum: a file from an older version is refused just like one from a newer
  // version.
  return getNorvantaVersion() == NorvantaVersion::getCurrentVersion();
}

void SaveableHeader::verifyMagicNumberAndVersion() const
{
  if (magic != MAGIC_NUMBER)
    reportMagicNumberError();
  if (!isVersionSupported())
    reportVersionError();
}

// Each report carries its details in the exception text, where a caller (and Python)
// sees them, and writes nothing to the error stream.

void SaveableHeader::reportMagicNumberError() const
{
  std::ostringstream msg;
  // std::hex stays in force for the rest of the stream, so both numbers print in hexadecimal
  // without a prefix, the expected one as 4e565441.
  msg << "Input file is corrupt, or not an Norvanta file: its first 4 bytes are " << std::hex
      << magic << ", Norvanta files start with " << MAGIC_NUMBER << ".";
  throw std::runtime_error(msg.str());
}

void SaveableHeader::reportVersionError() const
{
  std::ostringstream msg;
  msg << "Failed loading object from file: unsupported version (input file version: "
      << getNorvantaVersion() << ", current version: " << NorvantaVersion::getCurrentVersion()
      << ").";
  throw std::runtime_error(msg.str());
}

void SaveableHeader::reportClassNameError(const std::string& expectedClassName) const
{
  // The stored name comes from the file: unprintable bytes are shown escaped.
  throw std::runtime_error("loading failed due to a mismatching class name field: expecting " +
                           expectedClassName + ", received " +
                           PrintUtils::escapeNonPrintable(className));
}

void SaveableHeader::reportContextIdError(int32_t contextIdInMemory) const
{
  // Used for both ids, so the message shows which side is unknown to this process: an empty kind
  // means not made or loaded here, otherwise the kind follows the id in brackets.
  const auto described = [](int32_t id) {
    const std::string kind = ContextKinds::find(id);
    return "the context with id " + std::to_string(id) +
           (kind.empty() ? ", which this process has neither made nor loaded"
                         : " (" + kind + ")");
  };
  throw std::runtime_error(
      "loading failed due to mismatching contexts: the input was saved with " +
      described(contextId) + ", and is loaded into " + described(contextIdInMemory) +
      ". An object loads only into the context it was saved with: load it into that context, "
      "or into that context loaded again from its saved file (load_he_context_from_file); a "
      "context made anew, by init or create_context, has other keys and another id");
}

} // namespace norvanta
