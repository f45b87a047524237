#pragma once

#include "norvanta/base/SaveableBasic.h"
#include "norvanta/base/SaveableHeader.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace norvanta {

class HeContext;
class Storage;

/// Base of every object that is saved on its own: its saved form is the common
/// header, a metadata section (only for classes that allow storage), and the body the
/// class writes in saveImpl. Objects of any registered class can be loaded by class
/// name from the header, with or without an HE context.
///
/// An object of a class that allows storage can instead be attached, while still
/// empty, to a Storage and then written or read part by part, each part in a named
/// buffer ("header", "metadata", and the class's own names).
class Saveable : public SaveableBasic
{
public:
  /// A loader of a class whose objects belong to an HE context: given the context, the
  /// header already read and the stream, it creates an empty object and completes it
  /// with loadAfterLoadingHeader.
  using Loader =
      std::function<std::shared_ptr<Saveable>(const HeContext&, const SaveableHeader&, std::istream&)>;
  /// A loader of a class whose objects need no HE context.
  using LoaderNoContext =
      std::function<std::shared_ptr<Saveable>(const SaveableHeader&, std::istream&)>;

  ~Saveable() override;

  /// Writes the header, the metadata section (when allowsStorage()) and the body;
  /// returns the number of bytes written.
  /// @throws std::runtime_error if a storage is attached, or as saveImpl.
  std::streamoff save(std::ostream& out) const override;

  /// Reads and verifies the header, then reads the metadata section (when
  /// allowsStorage()) and the body into this object; returns the number of bytes read.
  /// A class that checks its body (checksItsBody) has its digests checked first.
  /// @throws std::runtime_error if a storage is attached, on any header error (magic,
  ///         version, class name, context id; see SaveableHeader), as CheckedBody::read
  ///         for a changed or cut body, "The saved <object> is damaged, or was saved by
  ///         an earlier build: ..." for a body without a digest of a class that checks
  ///         its body and reads no earlier form, or as loadImpl.
  std::streamoff load(std::istream& in) override;

  /// Completes a load whose header the caller has already read: verifies it against
  /// this object, then reads the metadata section and the body.
  /// @throws std::runtime_error as load.
  void loadAfterLoadingHeader(std::istream& in, const SaveableHeader& header);

  /// Saves this object into a new or truncated binary file; returns bytes written.
  /// @throws std::runtime_error "Failed to open file <path>", on a write error, or as save.
  std::streamoff saveToFile(const std::string& path) const;

  /// Loads this object from a binary file, which must hold it and nothing else;
  /// returns bytes read.
  /// @throws std::invalid_argument when path holds a NUL.
  /// @throws std::runtime_error "Failed to open file <path>", on a read error, "The
  ///         file holds <n> bytes after the object ...", or as load.
  std::streamoff loadFromFile(const std::string& path);

  /// While it lives, the loads on this thread say nothing of the unchecked bodies they
  /// read: for a load only tried before the one that counts, and for the bodies inside
  /// an unchecked body, whose one warning says them all.
  class QuietAboutUncheckedBodies
  {
  public:
    QuietAboutUncheckedBodies();
    ~QuietAboutUncheckedBodies();
    QuietAboutUncheckedBodies(const QuietAboutUncheckedBodies&) = delete;
    QuietAboutUncheckedBodies& operator=(const QuietAboutUncheckedBodies&) = delete;
  };

  /// Returns the id of the HE context this object belongs to, or -1 for none.
  virtual int32_t getContextId() const = 0;

  /// Returns the name under which this object's class is registered.
  virtual std::string getClassNameImpl() const = 0;

  /// Returns whether objects of this class can be attached to a storage.
  virtual bool allowsStorage() const;

  /// userWordsFor(the class name), unless the class names its objects otherwise.
  std::string getSavedObjectName() const override;

  /// What a user calls an object of a saved class: "ciphertext tile" for "CTile",
  /// "context" for "HeContext", and the words of any other name ("SimpleStatsOutput"
  /// is "simple stats output").
  static std::string userWordsFor(const std::string& className);

  /// Attaches an empty object to a storage to read from: reads and verifies the
  /// "header" buffer and loads the "metadata" buffer. On failure the object stays
  /// unattached.
  /// @throws std::runtime_error "This object type doesn't support Storage", "This
  ///         object is already attached to a storage", "This object is already fully or
  ///         partially populated, can only attach a storage to a completely empty
  ///         object", or any error of the storage or of the header.
  void attachInputStorage(const std::shared_ptr<Storage>& storage);

  /// Attaches an empty object to a storage to write to and writes the "header" buffer.
  /// On failure the object stays unattached.
  /// @throws std::runtime_error as attachInputStorage, with "This object is already
  ///         attached to a Storage object" for a second attachment, or any error of
  ///         the storage.
  void attachOutputStorage(const std::shared_ptr<Storage>& storage);

  /// Writes the "metadata" buffer of an output-attached object; it stays attached.
  /// @throws std::runtime_error "This object is not attached to a Storage object, cannot
  ///         flush. Save the object instead." or any error of the storage.
  void flushToStorage();

  /// Returns whether a storage is attached for reading.
  bool isInputStorageAttached() const;
  /// Returns whether a storage is attached for writing.
  bool isOutputStorageAttached() const;

  /// Returns the attached input storage. @throws assert_error if there is none.
  Storage& getInputStorage() const;
  /// Returns the attached output storage. @throws assert_error if there is none.
  Storage& getOutputStorage();

  /// Marks this object as filled, so that no storage can be attached any more.
  void markPopulated();

  /// Returns the binary-mode input file stream of `path`, without exception mask (the
  /// readers check every read). @throws std::runtime_error "Failed to open file <path>",
  /// also for a directory.
  static std::ifstream openBinaryIfstream(const std::string& path);

  /// Reads a header, finds the loader of its class name among the loaders that take a
  /// context, and returns the object it loads.
  /// @throws std::runtime_error "File contains unrecognized Saveable object <name>", on
  ///         any header error, or as the loader.
  static std::shared_ptr<Saveable> load(const HeContext& he, std::istream& in);

  /// As load(he, in), among the loaders that need no context.
  /// @throws std::runtime_error "File contains unrecognized Saveable object (no
  ///         context)<name>", on any header error, or as the loader.
  static std::shared_ptr<Saveable> loadWithoutContext(std::istream& in);

  /// As load(he, in), from a binary file that holds the object and nothing else.
  /// @throws std::runtime_error "Failed to open file <path>", "The file holds <n>
  ///         bytes after the object ...", or as load.
  static std::shared_ptr<Saveable> loadFromFile(const HeContext& he, const std::string& path);

  /// As loadWithoutContext(in), from a binary file that holds the object and nothing
  /// else.
  /// @throws std::runtime_error "Failed to open file <path>", "The file holds <n>
  ///         bytes after the object ...", or as loadWithoutContext.
  static std::shared_ptr<Saveable> loadFromFileWithoutContext(const std::string& path);

  /// As load(he, in), and checks that the object is a T.
  /// @throws std::runtime_error "Expected input to contain an object of type <expected>.
  ///         Instead found <class name>" if it is not, or as load.
  template <typename T>
  static std::shared_ptr<T> loadAndVerifyClass(const HeContext& he, std::istream& in,
                                               const std::string& expectedClassName)
  {
    return verifyClass<T>(load(he, in), expectedClassName);
  }

  /// obj as a T.
  /// @throws std::runtime_error "Expected input to contain an object of type <expected>.
  ///         Instead found <class name>" if it is not one.
  template <typename T>
  static std::shared_ptr<T> verifyClass(const std::shared_ptr<Saveable>& obj,
                                        const std::string& expectedClassName)
  {
    std::shared_ptr<T> res = std::dynamic_pointer_cast<T>(obj);
    if (!res)
      throw std::runtime_error("Expected input to contain an object of type " +
                               expectedClassName + ". Instead found " + obj->getClassNameImpl());
    return res;
  }

  /// Registers the loader of a class among the loaders that take a context; called
  /// from static initialisers. Returns true.
  /// @throws std::runtime_error "Duplicate load function of object <name>" if the name
  ///         is already registered there.
  static bool internalRegisterSaveable(const std::string& className, const Loader& loader);

  /// Registers the loader of a class among the loaders that need no context; called
  /// from static initialisers. Returns true.
  /// @throws std::runtime_error "Duplicate load function of object <name>" if the name
  ///         is already registered there.
  static bool internalRegisterSaveableNoContext(const std::string& className,
                                                const LoaderNoContext& loader);

  /// Registers, under `className`, the loader that makes a T of the context (constructed
  /// as T(he, extra...)) and completes it with loadAfterLoadingHeader; called from static
  /// initialisers. Returns true.
  /// @throws std::runtime_error "Duplicate load function of object <name>" if the name
  ///         is already registered.
  template <typename T, typename... Extra>
  static bool registerLoader(const std::string& className, Extra... extra)
  {
    return internalRegisterSaveable(
        className, [extra...](const HeContext& he, const SaveableHeader& header, std::istream& in) {
          auto obj = std::make_shared<T>(he, extra...);
          obj->loadAfterLoadingHeader(in, header);
          return std::shared_ptr<Saveable>(obj);
        });
  }

  /// As registerLoader, for a class whose objects need no context (constructed as
  /// T(extra...)).
  template <typename T, typename... Extra>
  static bool registerLoaderNoContext(const std::string& className, Extra... extra)
  {
    return internalRegisterSaveableNoContext(
        className, [extra...](const SaveableHeader& header, std::istream& in) {
          auto obj = std::make_shared<T>(extra...);
          obj->loadAfterLoadingHeader(in, header);
          return std::shared_ptr<Saveable>(obj);
        });
  }

  /// The loaders that take a context, by class name. Filled during start-up and
  /// read-only afterwards.
  static std::map<std::string, Loader>& getRegisteredSaveableMap();

  /// The loaders that need no context, by class name.
  static std::map<std::string, LoaderNoContext>& getRegisteredSaveableNoContextMap();

protected:
  /// Writes the metadata section; the default writes nothing.
  /// @throws assert_error if the class does not allow storage.
  virtual void saveMetadata(std::ostream& out) const;

  /// Reads the metadata section; the default reads nothing.
  /// @throws assert_error if the class does not allow storage.
  virtual void loadMetadata(std::istream& in);

  /// Whether this class keeps its body (the metadata section and what saveImpl writes)
  /// in a CheckedBody, so that a changed or missing byte is refused before any field is
  /// read. A class whose bodies began with an embedded saved object before it turned
  /// this on reads those earlier, unchecked bodies (readsEarlierUncheckedBodies): the
  /// first byte tells them, and they load as before, with a warning (once per load)
  /// that they are unchecked. Any other class refuses every body that is not checked.
  virtual bool checksItsBody() const;

  /// Whether a class that checks its body reads a body that opens with an embedded saved
  /// object as the earlier, unchecked form (true, the default), or refuses it.
  virtual bool readsEarlierUncheckedBodies() const;

  /// Writes the body of this object.
  virtual void saveImpl(std::ostream& out) const = 0;

  /// Reads the body of this object.
  virtual void loadImpl(std::istream& in) = 0;

  /// Writes the header of this object (its class name and context id).
  void saveHeader(std::ostream& out) const;

  /// Checks a header read for this object: its class name, and its context id (any
  /// id is accepted for class "PTile").
  /// @throws std::runtime_error the class-name or context-id report of SaveableHeader.
  void verifyHeader(const SaveableHeader& header) const;

private:
  // Checks shared by both attach forms, in their documented order.
  void validateAttach(const char* alreadyAttachedMessage) const;

  std::shared_ptr<Storage> storage;
  bool inputStorage = false;
  bool populated = false;
};

} // namespace norvanta
