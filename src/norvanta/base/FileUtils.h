#pragma once

#include "norvanta/base/MemoryBudget.h"
#include "norvanta/base/MissingFileError.h"

#include <cstdint>
#include <exception>
#include <fstream>
#include <ios>
#include <istream>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace norvanta {

/// Static file-system and file-stream helpers of the whole library.
/// Paths are plain strings with "/" as the separator. Every function here that opens,
/// creates, queries or deletes a path throws std::invalid_argument (checkPath) when
/// it holds a NUL, before touching anything.
class FileUtils
{
public:
  /// The model-file extensions shared by the model loaders.
  static const std::string ONNX_EXTENSION; // ".onnx"
  static const std::string H5_EXTENSION;   // ".h5"
  static const std::string CSV_EXTENSION;  // ".csv"
  static const std::string JSON_EXTENSION; // ".json"

  /// Refuses a path that the operating system would cut short: it ends a path at its
  /// first NUL, so "out.bin\0.txt" would silently name "out.bin". Every function of
  /// the library that takes a path calls it before touching anything.
  /// It also refuses a path whose file or folder name is longer than the 255 bytes a
  /// file system takes: most often a file's content given for its name.
  /// @throws std::invalid_argument naming the path (NUL shown as \x00) and the NUL's
  ///         position, or the start and length of the name too long.
  static void checkPath(const std::string& path);

  /// Refuses bytes left in `in` after an object was read from it, so that a
  /// concatenation, a wrong slice or a damaged length is not taken for the object.
  /// Nothing is checked when the stream cannot tell its position.
  /// @throws std::runtime_error "The <container> holds <n> bytes after the object
  ///         loaded from its first <m> bytes".
  static void refuseBytesAfterObject(std::istream& in, const std::string& container);

  /// Opens path for binary input (openInputFile), runs load on the stream, refuses
  /// bytes after what it read and adds " (file <path>)" to a failure, as withFileName.
  /// @throws std::invalid_argument from checkPath; std::runtime_error as openInputFile,
  ///         refuseBytesAfterObject ("The file holds ...") or load.
  template <typename F>
  static auto loadWholeFile(const std::string& path, F load)
      -> decltype(load(std::declval<std::istream&>()))
  {
    return loadWholeFile(path, std::string(), load);
  }

  /// As loadWholeFile(path, load), and a failure is told as loadRefusal tells it:
  /// naming `object` (a user's word for what the file should hold, such as "model
  /// encoder"), the file and the cause in words.
  template <typename F>
  static auto loadWholeFile(const std::string& path, const std::string& object, F load)
      -> decltype(load(std::declval<std::istream&>()))
  {
    std::ifstream in = openInputFile(path);
    return withFileName(path, object, [&] {
      if constexpr (std::is_void_v<decltype(load(in))>) {
        load(in);
        refuseBytesAfterObject(in, "file");
      } else {
        auto res = load(in);
        refuseBytesAfterObject(in, "file");
        return res;
      }
    });
  }

  /// Creates one directory level. An existing directory is no error.
  /// @throws std::runtime_error "Cannot create the directory <path>: <reason>" when the
  ///         parent is missing or the directory cannot be created (also when path names
  ///         a non-directory).
  static void createDir(const std::string& path);

  /// Creates every missing level of path.
  /// @throws std::runtime_error "Cannot create the directory <path>: <reason>" when a
  ///         level cannot be created.
  static void createDirRecursive(const std::string& path);

  /// Deletes path with everything below it; a missing path is no error.
  /// @throws std::runtime_error "dirName must contain at least 3 characters" when
  ///         path is shorter than 3 characters (checked before touching anything).
  /// @throws boost::filesystem::filesystem_error when the deletion fails.
  static void removeDir(const std::string& path);

  /// Makes path an empty directory: an existing directory is emptied in place (links
  /// inside are removed, never followed), a missing one is created (one level: the
  /// parent must exist). The name length counted is the number of characters after the
  /// first "/" (the whole length when there is none).
  /// @throws std::runtime_error, before anything is touched, when that length is 2 or
  ///         less, when path is a symbolic link or exists as a non-directory, when its
  ///         last component is "." or "..", when its resolution differs from its
  ///         lexical form (a link in any component, or ".." after a link), and when
  ///         path, made canonical, is the root, the working directory, the home
  ///         directory or an ancestor of either.
  /// @throws boost::filesystem::filesystem_error when deletion or creation fails.
  static void createCleanDir(const std::string& path);

  /// Creates a fresh temporary directory under the base temporary directory
  /// (prepareBaseTempDir: the one NORVANTA_TEMP_DIR names must exist, the default is
  /// created) and returns its path. The directory itself is created exclusively with
  /// mode 0700: a name that already exists is never reused, a new one is drawn instead.
  /// @throws std::runtime_error as prepareBaseTempDir, naming the variable and the path,
  ///         or when no fresh directory can be created.
  /// @throws boost::filesystem::filesystem_error when the default base cannot be created.
  static std::string createUniqueTempDir();

  /// True when path names an existing entry of any type; false when it does
  /// not exist or a component of it is not a directory.
  /// @throws boost::filesystem::filesystem_error on any other failure of the
  ///         status query (such as a denied permission).
  static bool fileExists(const std::string& path);

  /// The extension of the last path component, from its rightmost "." to the
  /// end, dot included; empty when the component has no dot or is "." or "..".
  /// A component whose only dot is its first character is entirely extension.
  static std::string extractExtension(const std::string& path);

  /// The last path component (the text after the last "/").
  static std::string extractFilename(const std::string& path);

  /// The path without its last component and the separator before it
  /// ("a/b/c.txt" gives "a/b"; "c.txt" gives "").
  static std::string extractDirectory(const std::string& path);

  /// True when s contains "/" or "\\".
  static bool pathHasSeparators(const std::string& s);

  /// Seeks every stream to position 0 (clearing an end-of-file state first).
  static void rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams);

  /// Opens path for input with mode (input is always added) and no exception mask:
  /// the library's readers check every read themselves and name what was short.
  /// @throws MissingFileError (MissingFileError.h) "Failed to open file <path>" for a
  ///         path that names nothing; std::runtime_error with that text when it cannot
  ///         be opened otherwise, "...: it is a directory" for a directory.
  static std::ifstream openInputFile(const std::string& path,
                                     std::ios_base::openmode mode = std::ios_base::binary);

  /// Runs load() and adds " (file <path>)" to the message of a std::runtime_error,
  /// std::invalid_argument or OutOfMemory it throws, keeping the type.
  template <typename F>
  static auto withFileName(const std::string& path, F load) -> decltype(load())
  {
    return withFileName(path, std::string(), load);
  }

  /// Runs load(), the load of `object` (empty: unnamed) from the file at path, and
  /// tells a failure as loadRefusal does: std::invalid_argument stays one, every other
  /// std::exception but a memory shortage and a missing file becomes
  /// std::runtime_error, nesting the cause (without an object, only std::runtime_error
  /// and std::invalid_argument are told, the others pass as they are).
  template <typename F>
  static auto withFileName(const std::string& path, const std::string& object, F load)
      -> decltype(load())
  {
    return withFileNames(std::vector<std::string>{path}, object, load);
  }

  /// As withFileName, for a load that reads several files.
  template <typename F>
  static auto withFileNames(const std::vector<std::string>& paths, const std::string& object,
                            F load) -> decltype(load())
  {
    try {
      return load();
    } catch (const NotEnoughMemory& e) {
      throw NotEnoughMemory(std::string(e.what()) + fileNote(paths));
    } catch (const OutOfMemory& e) {
      throw OutOfMemory(std::string(e.what()) + fileNote(paths));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const MissingFileError&) {
      // Names its file already, and is told apart from a file that does not load.
      throw;
    } catch (const std::invalid_argument& e) {
      std::throw_with_nested(std::invalid_argument(loadRefusal(e.what(), object, paths)));
    } catch (const std::runtime_error& e) {
      std::throw_with_nested(std::runtime_error(loadRefusal(e.what(), object, paths)));
    } catch (const std::exception& e) {
      // Without an object, the caller tells the other kinds itself; an exception of the
      // Python binding (a callback's own error) goes on as it is.
      if (object.empty() || std::string(typeid(e).name()).find("pybind11") != std::string::npos)
        throw;
      std::throw_with_nested(std::runtime_error(loadRefusal(e.what(), object, paths)));
    }
  }

  /// The sentence that refuses a load of `object` from the file at path for `cause`:
  /// the cause in a user's words (inUserWords), led by "Cannot load the <object>: "
  /// where it does not name the object (or the class it starts with, "XGBoostPlain" of
  /// "XGBoostPlain model") as words of their own, and followed by
  /// " (file <path>)" unless it names the file already.
  static std::string loadRefusal(const std::string& cause, const std::string& object,
                                 const std::string& path);

  /// As loadRefusal for one file; " (files <path>, <path>)" for several, unless the
  /// cause names one of them.
  static std::string loadRefusal(const std::string& cause, const std::string& object,
                                 const std::vector<std::string>& paths);

  /// " (file <path>)", or " (files <path>, <path>)" for several.
  static std::string fileNote(const std::vector<std::string>& paths);

  /// cause without class-qualified names of the code: a leading "Foo::load - ",
  /// "Foo::bar() failed: " or "Foo::bar: " (also after ": " or a line break) is left
  /// out, and any other "a::b::c" is written "c"; "std::bad_alloc" is "out of memory".
  static std::string inUserWords(const std::string& cause);

  /// Opens path for input with mode (input is always added), then sets the
  /// stream's exception mask to exceptionMask.
  /// @throws MissingFileError (MissingFileError.h) "Failed to open file <path>" for a
  ///         path that names nothing; std::runtime_error with that text when it cannot
  ///         be opened otherwise, "...: it is a directory" for a directory.
  static std::ifstream openIfstream(const std::string& path,
                                    std::ios_base::openmode mode = std::ios_base::in,
                                    std::ios_base::iostate exceptionMask = std::ios_base::goodbit);

  /// Opens path for output with mode (output is always added), then sets the
  /// stream's exception mask to exceptionMask.
  /// @throws std::runtime_error "Failed to open file <path>" when it cannot be opened.
  static std::ofstream openOfstream(const std::string& path,
                                    std::ios_base::openmode mode = std::ios_base::out,
                                    std::ios_base::iostate exceptionMask = std::ios_base::goodbit);

  /// Prints "Size of <title or path>: <value> <unit>" on standard output, the
  /// value in GB, MB, KB or bytes with 2 decimals, and returns the size in bytes.
  /// @throws std::runtime_error "Failed to open file <path>" when it cannot be opened.
  static int64_t reportFileSize(const std::string& path, const std::string& title = "");

  /// The extensions of names, in order.
  /// @throws std::invalid_argument "The provided file named <name> has a name with
  ///         invalid file extension. The valid extensions are: [<set>]." for the
  ///         first name whose extension is not in validExtensions.
  static std::vector<std::string>
  extractFileExtensions(const std::vector<std::string>& names,
                        const std::set<std::string>& validExtensions);

  /// Reorders files (and streams along with them, when given) by extension in
  /// byte-wise order, equal extensions keeping their order. With fewer than
  /// two names nothing changes and nothing is checked.
  /// @throws assert_error when streams is neither empty nor as long as files.
  /// @throws std::invalid_argument as extractFileExtensions, before anything changes.
  static void sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams,
                              std::vector<std::string>& files,
                              const std::set<std::string>& validExtensions);
};

} // namespace norvanta
