/*
 * Saves and loads objects as a header, which carries the class name and context id, followed by a
 * body, and alternatively keeps them in an attached Storage. The member functions work on an
 * object whose class is known, while the static loads read the header first and let its class name
 * pick a loader from a registry. Body writing and reading mirror each other: metadata first where
 * the class allows storage, then the class's own data, wrapped by CheckedBody where the class asks
 * for it. Streams and storages exclude each other: an attached object refuses save and load, and a
 * populated one refuses to be attached.
 */
#include "norvanta/base/Saveable.h"
#include "norvanta/base/CheckedBody.h"
#include "norvanta/base/FileUtils.h"
#include "norvanta/base/SafeFileWriter.h"
#include "norvanta/base/WholeLoad.h"
#include "norvanta/base/Buffer.h"
#include "norvanta/base/Storage.h"
#include "norvanta/base/AlwaysAssert.h"
#include "norvanta/base/PrintUtils.h"
#include "norvanta/base/Progress.h"
#include "norvanta/base/Warnings.h"

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>

namespace norvanta {

namespace {

// The stream forms of load refuse an object bound to a storage.
void refuseLoadWhenAttached(bool attached)
{
  if (attached)
    throw std::runtime_error("Cannot load an object that is attached to a Storage object. "
                             "Loading will be done automatically.");
}

// Unchecked bodies being read on this thread, and trial loads around them: an earlier
// model holds an earlier encoder, and the model's one warning says it.
thread_local int uncheckedOpen = 0;

// Whether `in` goes on with a saved object's magic number, left where it was. A stream
// that cannot go back shows its first byte only, and the object's own header the rest.
bool opensWithSavedObject(std::istream& in)
{
  // The magic number is stored low byte first, so one peeked byte rules out most other content
  // without moving the stream.
  if (in.peek() != static_cast<int>(SaveableHeader::MAGIC_NUMBER & 0xFF))
    return false;
  const std::streampos at = in.tellg();
  if (at == std::streampos(-1))
    return true;
  char word[4];
  in.read(word, 4);
  const bool whole = in.gcount() == 4;
  // A read cut short by the end of the stream sets the fail and end bits, and seekg does nothing
  // while the fail bit is set; clearing comes first so that the stream really goes back.
  in.clear();
  in.seekg(at);
  uint32_t magic = 0;
  // The last byte is shifted in first and ends up highest: the bytes 1, 2, 3, 4 give 0x04030201.
  for (int i = 3; i >= 0; --i)
    magic = magic << 8 | static_cast<unsigned char>(word[i]);
  return whole && magic == SaveableHeader::MAGIC_NUMBER;
}

} // namespace

// Counts rather than sets a flag, since these scopes nest: the end of an inner one must not bring
// back the warnings while an outer one is still open.
Saveable::QuietAboutUncheckedBodies::QuietAboutUncheckedBodies() { ++uncheckedOpen; }

Saveable::QuietAboutUncheckedBodies::~QuietAboutUncheckedBodies() { --uncheckedOpen; }

Saveable::~Saveable() = default;

std::streamoff Saveable::save(std::ostream& out) const
{
  if (storage)
    throw std::runtime_error(
        "Cannot save an object that is attached to a Storage object. Flush to storage instead.");
  // Between two objects, a Ctrl-C stops a save of many.
  checkInterrupt();
  const std::streampos start = out.tellp();
  saveHeader(out);
  // Metadata goes before the object's own data, under the same allowsStorage() test as in
  // loadAfterLoadingHeader(); a change of order or condition on one side makes saved objects
  // unreadable on the other.
  const auto saveBody = [this](std::ostream& body) {
    if (allowsStorage())
      saveMetadata(body);
    saveImpl(body);
  };
  if (checksItsBody())
    CheckedBody::write(out, saveBody);
  else
    saveBody(out);
  // The count covers header and body. On a stream that cannot tell its position both ends are -1,
  // and the result is 0.
  return out.tellp() - start;
}

std::streamoff Saveable::load(std::istream& in)
{
  // Refused before the header is consumed from the stream.
  refuseLoadWhenAttached(storage != nullptr);
  const std::streampos start = in.tellg();
  const SaveableHeader header(in);
  loadAfterLoadingHeader(in, header);
  return in.tellg() - start;
}

// Does all of a load but the reading of the header, for callers that had to read it themselves to
// learn the class. The header must be the one that stood just before the stream's present
// position.
void Saveable::loadAfterLoadingHeader(std::istream& in, const SaveableHeader& header)
{
  // Repeated here because a caller that comes with its own header has not passed through load().
  refuseLoadWhenAttached(storage != nullptr);
  verifyHeader(header);
  const auto loadBody = [this](std::istream& body) {
    if (allowsStorage())
      loadMetadata(body);
    loadImpl(body);
  };
  // Three cases: a class without checked bodies reads its body directly; a checked body goes
  // through CheckedBody; a body without a check is read only if the class still accepts that
  // earlier form.
  if (!checksItsBody()) {
    loadBody(in);
  } else if (CheckedBody::startsAt(in)) {
    CheckedBody::read(in, getSavedObjectName(), loadBody);
  } else if (!readsEarlierUncheckedBodies()) {
    throw std::runtime_error("The saved " + getSavedObjectName() +
                             " is damaged, or was saved by an earlier build: its body opens "
                             "without the digest of its bytes that this build requires of it; "
                             "save it again with this build");
  } else {
    // The earlier form began with an embedded saved object; anything else is damage.
    if (!opensWithSavedObject(in))
      throw std::runtime_error("The saved " + getSavedObjectName() +
                               " is damaged: its body opens with neither a checked body nor "
                               "the saved object of an earlier form");
    {
      // Raises the count only while the body is read. For an unchecked model that holds an
      // unchecked encoder, the count is 2 inside the encoder and 1 after it, so the encoder does
      // not warn; it is back to 0 after the model, which warns once.
      const QuietAboutUncheckedBodies open;
      loadBody(in);
    }
    if (uncheckedOpen == 0)
      warn(WarningKind::DATA, "load",
           "The " + getSavedObjectName() +
               " loaded was saved by an earlier build, without a digest of its bytes: a change "
               "to them since it was saved cannot be found. Save it again to add one.");
  }
  // Reached only when the whole body was read; a load that throws leaves the flag as it was. The
  // flag bars a later attachment, not another load.
  populated = true;
}

std::streamoff Saveable::saveToFile(const std::string& path) const
{
  // The writer renames its temporary file over path only after save() has returned, so a save that
  // throws halfway leaves the previous file in place.
  return SafeFileWriter::save(path, [&](std::ostream& out) { return save(out); });
}

std::streamoff Saveable::loadFromFile(const std::string& path)
{
  return FileUtils::loadWholeFile(path, getSavedObjectName(),
                                  [&](std::istream& in) { return loadWhole(*this, in, "file"); });
}

bool Saveable::allowsStorage() const { return false; }

bool Saveable::checksItsBody() const { return false; }

// Matters only to a class whose checksItsBody() returns true. Returning false in such a class
// turns a body without a digest from a warning into an error.
bool Saveable::readsEarlierUncheckedBodies() const { return true; }

std::string Saveable::getSavedObjectName() const { return userWordsFor(getClassNameImpl()); }

std::string Saveable::userWordsFor(const std::string& className)
{
  // Names that splitting at the capitals would word badly: "CTile" would come out as "c tile".
  static const std::map<std::string, std::string> known = {
      {"CTile", "ciphertext tile"},        {"PTile", "plaintext tile"},
      {"CTileTensor", "tile tensor"},      {"PTileTensor", "plaintext tile tensor"},
      {"EncryptedData", "encrypted data set"}, {"EncryptedBatch", "encrypted batch"},
      {"HeContext", "context"},            {"HeModel", "model"},
      {"ModelIoEncoder", "model encoder"}, {"StatisticOutput", "statistic output"}};
  const auto it = known.find(className);
  if (it != known.end())
    return it->second;
  // "SimpleStatsOutput" reads "simple stats output"; a run of capitals ("CKKS") stays.
  static const std::regex word("[A-Z]+(?![a-z])|[A-Z]?[a-z0-9]+");
  std::string words;
  // The first alternative takes a run of capitals but gives back the one that starts the next
  // word: "CKKSEncoder" splits into "CKKS" and "Encoder" and reads "CKKS encoder". Characters
  // other than letters and digits match neither alternative and are dropped.
  for (std::sregex_iterator w(className.begin(), className.end(), word), end; w != end; ++w) {
    std::string one = w->str();
    // The second letter tells a word from an abbreviation: "Encoder" is lowered, "CKKS" is kept. A
    // single letter has no second one and is lowered too.
    if (one.size() == 1 || std::islower(static_cast<unsigned char>(one[1])))
      one[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(one[0])));
    words += (words.empty() ? "" : " ") + one;
  }
  // An empty name, or one without a letter or digit, yields no words, and messages still need a
  // noun.
  return words.empty() ? "saved object" : words;
}

// Shared by both attach methods, before they change anything. The populated test keeps an object
// from mixing data it already holds with data that belongs to a storage.
void Saveable::validateAttach(const char* alreadyAttachedMessage) const
{
  if (!allowsStorage())
    throw std::runtime_error("This object type doesn't support Storage");
  if (storage)
    throw std::runtime_error(alreadyAttachedMessage);
  if (populated)
    throw std::runtime_error("This object is already fully or partially populated, can only "
                             "attach a storage to a completely empty object");
}

void Saveable::attachInputStorage(const std::shared_ptr<Storage>& newStorage)
{
  validateAttach("This object is already attached to a storage");
  always_assert(newStorage != nullptr);
  try {
    storage = newStorage;
    {
      Buffer buf = storage->openForRead("header");
      const SaveableHeader header(buf.in());
      buf.close();
      // The header is checked before the metadata is opened, so that loadMetadata() is not run on
      // the metadata of another class or context.
      verifyHeader(header);
    }
    // Set before loadMetadata(), because getInputStorage() asserts on it: an override may then
    // reach the storage while it reads its metadata.
    inputStorage = true;
    Buffer buf = storage->openForRead("metadata");
    loadMetadata(buf.in());
    buf.close();
  } catch (...) {
    // A failed attachment leaves the object empty and unattached.
    storage.reset();
    inputStorage = false;
    throw;
  }
}

// Writes the header at once but no metadata, which may still change while the object is filled;
// flushToStorage() writes that later. A storage that was never flushed therefore lacks what
// attachInputStorage() reads second.
void Saveable::attachOutputStorage(const std::shared_ptr<Storage>& newStorage)
{
  validateAttach("This object is already attached to a Storage object");
  always_assert(newStorage != nullptr);
  try {
    storage = newStorage;
    inputStorage = false;
    Buffer buf = storage->openForWrite("header");
    saveHeader(buf.out());
    buf.close();
  } catch (...) {
    storage.reset();
    throw;
  }
}

// Writes the metadata only, as the header went out on attachment. The object stays attached
// afterwards, so it can be flushed again.
void Saveable::flushToStorage()
{
  if (!isOutputStorageAttached())
    throw std::runtime_error("This object is not attached to a Storage object, cannot flush. "
                             "Save the object instead.");
  Buffer buf = storage->openForWrite("metadata");
  saveMetadata(buf.out());
  buf.close();
}

// The direction flag means something only while a storage is set; without one, both this and its
// output counterpart are false.
bool Saveable::isInputStorageAttached() const { return storage && inputStorage; }

bool Saveable::isOutputStorageAttached() const { return storage && !inputStorage; }

Storage& Saveable::getInputStorage() const
{
  always_assert(isInputStorageAttached());
  return *storage;
}

Storage& Saveable::getOutputStorage()
{
  always_assert(isOutputStorageAttached());
  return *storage;
}

void Saveable::markPopulated() { populated = true; }

// The base writes nothing, so a class that allows storage but has no metadata need not override
// it. The assertion marks a call for a class without storage as a programming error.
void Saveable::saveMetadata(std::ostream& out) const { always_assert(allowsStorage()); }

void Saveable::loadMetadata(std::istream& in) { always_assert(allowsStorage()); }

void Saveable::saveHeader(std::ostream& out) const
{
  SaveableHeader(getClassNameImpl(), getContextId()).save(out);
}

void Saveable::verifyHeader(const SaveableHeader& header) const
{
  // The class is compared first: a context mismatch says little about an object of the wrong kind.
  if (header.getClassName() != getClassNameImpl())
    header.reportClassNameError(getClassNameImpl());
  // Plaintext tiles are context-independent data and load into any context.
  if (header.getContextId() != getContextId() && header.getClassName() != "PTile")
    header.reportContextIdError(getContextId());
}

std::ifstream Saveable::openBinaryIfstream(const std::string& path)
{
  return FileUtils::openInputFile(path, std::ios::binary);
}

// Loads an object whose class is known only from the stream. The header is consumed by the lookup,
// so the loader receives it along with the stream, which now stands at the body.
std::shared_ptr<Saveable> Saveable::load(const HeContext& he, std::istream& in)
{
  const SaveableHeader header(in);
  const auto& registry = getRegisteredSaveableMap();
  const auto it = registry.find(header.getClassName());
  if (it == registry.end())
    throw std::runtime_error("File contains unrecognized Saveable object " +
                             PrintUtils::escapeNonPrintable(header.getClassName()));
  return it->second(he, header, in);
}

// Uses a registry of its own: a class registered only with a context loader is unrecognized here,
// and the other way round.
std::shared_ptr<Saveable> Saveable::loadWithoutContext(std::istream& in)
{
  const SaveableHeader header(in);
  const auto& registry = getRegisteredSaveableNoContextMap();
  const auto it = registry.find(header.getClassName());
  if (it == registry.end())
    throw std::runtime_error("File contains unrecognized Saveable object (no context)" +
                             PrintUtils::escapeNonPrintable(header.getClassName()));
  return it->second(header, in);
}

std::shared_ptr<Saveable> Saveable::loadFromFile(const HeContext& he, const std::string& path)
{
  return FileUtils::loadWholeFile(path, [&](std::istream& in) { return load(he, in); });
}

std::shared_ptr<Saveable> Saveable::loadFromFileWithoutContext(const std::string& path)
{
  return FileUtils::loadWholeFile(path,
                                  [&](std::istream& in) { return loadWithoutContext(in); });
}

bool Saveable::internalRegisterSaveable(const std::string& className, const Loader& loader)
{
  auto& registry = getRegisteredSaveableMap();
  // emplace() alone would silently keep the first loader of a name registered twice; the test
  // turns that into an error.
  if (registry.count(className))
    throw std::runtime_error("Duplicate load function of object " + className);
  registry.emplace(className, loader);
  // The constant result lets a registration stand as the initialiser of a static variable, and so
  // run before main.
  return true;
}

bool Saveable::internalRegisterSaveableNoContext(const std::string& className,
                                                 const LoaderNoContext& loader)
{
  auto& registry = getRegisteredSaveableNoContextMap();
  if (registry.count(className))
    throw std::runtime_error("Duplicate load function of object " + className);
  registry.emplace(className, loader);
  return true;
}

std::map<std::string, Saveable::Loader>& Saveable::getRegisteredSaveableMap()
{
  // Built on the first call, so registrations from static initialisers find it ready whatever
  // order the source files are initialised in; a namespace-scope map could still be unconstructed
  // then.
  static std::map<std::string, Loader> registry;
  return registry;
}

std::map<std::string, Saveable::LoaderNoContext>& Saveable::getRegisteredSaveableNoContextMap()
{
  static std::map<std::string, LoaderNoContext> registry;
  return registry;
}

} // namespace norvanta
