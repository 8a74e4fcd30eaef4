// File operations with the guarantees the shared folder needs (exclusive
// creation, durable replace) and errors in the form "op path: message".
// Implemented per OS; portable code uses only this header for such work.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

struct FileError {
  // What happened, where a caller acts on it; the text says it to people.
  enum class Kind {
    other,
    notExist,       // the file or a folder on its path does not exist
    alreadyExists,  // an exclusive creation met an existing file
    notRegular,     // readFile met something that is not a plain file
    link,           // a path below a root crossed a link (see "Below a root")
    changed,        // the file was not the one the caller expected
    // The process ran out of descriptors or memory for the moment: the same
    // call may well succeed later, and says nothing about the file.
    transient,
  };
  Kind kind = Kind::other;
  std::string text;  // "op path: message"
  bool is(Kind k) const { return kind == k; }
};

template <typename T>
using FileResult = std::expected<T, FileError>;

struct FileInfo {
  bool isDir = false;
  std::int64_t size = 0;
  std::int64_t modNanos = 0;  // modification time, nanoseconds since the epoch
  // Which file this is: device and inode, or volume serial and file index.
  // Always set on Linux; on Windows by the calls below a root, else zero.
  std::uint64_t device = 0;
  std::uint64_t fileId = 0;
  // Names the file has (hard links); 0 where the call cannot tell.
  std::uint64_t links = 0;
};

struct DirEntry {
  std::string name;
  bool isDir = false;            // the entry itself, links not followed
  std::optional<FileInfo> info;  // with listDir(path, true): the entry's own status
  bool isLink = false;           // a symbolic link (on Windows also a junction), never followed
};

// The OS's own separator between path components.
extern const char kPathSeparator;

// An open file as the OS names it (a descriptor or a handle).
using FileHandle = std::intptr_t;

// Status of `path`; `followLinks` false describes a link itself.
FileResult<FileInfo> statPath(const std::string& path, bool followLinks);
// The entries of a folder, sorted by name byte for byte, without "." and "..".
FileResult<std::vector<DirEntry>> listDir(const std::string& path, bool withStatus = false);
// The whole content of a regular file (links followed). Anything else (a
// folder, a named pipe, a device, a socket) is refused with notRegular set
// and is never read, and opening it never waits: a pipe would block until a
// writer came, and a device may never end. On Windows the same holds for
// every handle that is not a plain disk file.
FileResult<std::string> readFile(const std::string& path);
// Appends to a file, created when missing (rw------- where permissions
// exist). A link at `path` is not followed: the call fails instead.
FileResult<void> appendFile(const std::string& path, std::string_view bytes);
FileResult<void> removeFile(const std::string& path);
// Removes an empty folder.
FileResult<void> removeDir(const std::string& path);
// Creates the folder and any missing parents (rwxr-xr-x).
FileResult<void> makeDirs(const std::string& path);
// Creates one folder (rwxr-xr-x) inside an existing one, never a parent: a
// missing parent fails with notExist. An existing folder is no failure.
FileResult<void> makeDir(const std::string& path);
// Replaces `to` by `from` in one step.
FileResult<void> renameReplace(const std::string& from, const std::string& to);
// Forces a folder's entries (a rename into it) to stable storage.
FileResult<void> syncDir(const std::string& path);

// Who may read a new file, where the OS has permission bits.
enum class Readable { byOwner, byAll };

// A file created exclusively (rw------- or rw-r--r--), closed on destruction.
class NewFile {
 public:
  static FileResult<NewFile> create(const std::string& path, Readable readable = Readable::byOwner);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile();

  FileResult<void> writeAll(std::string_view bytes);
  // Forces the content to stable storage.
  FileResult<void> sync();
  FileResult<void> close();
  const std::string& path() const { return path_; }

 private:
  NewFile(FileHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  FileHandle handle_;
  std::string path_;
};

// How often and how far apart an operation is tried that another program
// (a virus scanner, a sync client) may hold up for a moment by keeping the
// file open.
struct RetryPolicy {
  int attempts = 20;
  std::chrono::milliseconds pause{100};
  std::function<void(std::chrono::milliseconds)> sleep{};  // unset: this thread sleeps
};

// Runs `op` up to `attempts` times with a pause after each failure, unless it
// fails with "does not exist", a changed file or a link, which trying again
// cannot change.
FileResult<void> retry(const std::function<FileResult<void>()>& op,
                       const RetryPolicy& retries = {});

struct ReplaceOptions {
  bool flush = true;  // content and rename forced to stable storage
  Readable readable = Readable::byOwner;
  // How the rename over the target is tried again while it fails; unset:
  // once. Callers that expect other programs to hold the target set it.
  std::optional<RetryPolicy> retries{};
};

// Puts `bytes` at `path` (making its folder) through an exclusively created
// temporary file in the same folder and a rename, so `path` never holds a
// partial file. A failure leaves `path` as it was and no temporary file.
FileResult<void> replaceFile(const std::string& path, std::string_view bytes,
                             const ReplaceOptions& options = {});

// Below a root: files named by a path relative to a folder `root`, with "/"
// between its components (no empty, "." or ".." component). Links are
// followed up to and including `root`, never below it: a component that is
// a symbolic link (on Windows, a symbolic link or a junction) fails the call
// with `link` set, and nothing it names is opened, made or removed. Error
// texts name `root` joined with the path, in the OS's separator.

// A file's content with its status, both from the one open file.
struct ReadBelow {
  std::string bytes;
  FileInfo info;
};

// The whole content of a regular file below `root`; like readFile otherwise.
FileResult<ReadBelow> readBelow(const std::string& root, std::string_view rel);
// Status of the entry itself.
FileResult<FileInfo> statBelow(const std::string& root, std::string_view rel);
// The entries of a folder below `root` ("" for `root` itself), as listDir.
FileResult<std::vector<DirEntry>> listBelow(const std::string& root, std::string_view rel,
                                            bool withStatus);

// The steps of a replace or removal below a root that touch a file.
enum class Step {
  setAside,  // the target moved to a hidden temporary name beside it
  swapped,   // the new file put at the target (the old one, if any, aside)
  checked,   // what was set aside looked at and found expected
  removed,   // the checked file removed
  putBack,   // what was set aside returned to the target, or kept aside
};

// What a replace or removal below a root expects to find at its target.
struct Expected {
  // The file as the caller read it (device, id, size, modification time);
  // none: no file may be there.
  std::optional<FileInfo> file{};
  // Set when equal status cannot prove an unchanged file (the file changed
  // so recently that a later change may carry the same time): asked with
  // the file's content, true when it is still the expected one.
  std::function<bool(std::string_view bytes)> sameContent{};
  // Called right before the target is changed; a seam for tests that play
  // another program.
  std::function<void()> beforeChange{};
  // Called right after each step that touches a file; the same seam.
  std::function<void(Step)> afterStep{};
};

// Runs an operation, possibly again and again while it fails.
using Attempts = std::function<FileResult<void>(const std::function<FileResult<void>()>&)>;

// Puts `bytes` at `rel` below `root` (making `root` and the folders on the
// way, rwxr-xr-x) through an exclusively created temporary file beside it
// (rw-------, its name "." + the file's name + "." + a random number +
// ".tmp") and a rename run through `attempts`. When the target is not what
// `expected` says, right at the rename, the call fails with `changed` set
// and the target is left as the other program made it. A failure leaves no
// temporary file. Gives the status of what it put in place, taken from the
// file it wrote before the rename (which keeps it), never from the path,
// where another program's save may already stand.
FileResult<FileInfo> replaceBelow(const std::string& root, std::string_view rel,
                                  std::string_view bytes, const Expected& expected, bool flush,
                                  const Attempts& attempts);
// Removes the file at `rel` when it is still the one `expected` names
// (`changed` otherwise), through `attempts`. With a file expected, it is
// first moved aside under a hidden temporary name in its folder, checked
// there and only then removed: a save that lands meanwhile takes the free
// name and stays. A file that is not the expected one goes back, or, when
// a new one holds the name by then, stays aside (the scan removes such a
// name once it is old). With none expected, whatever is there is removed.
FileResult<void> removeBelow(const std::string& root, std::string_view rel,
                             const Expected& expected, const Attempts& attempts);
// Removes the folder `rel` and then each parent below `root` while they are
// empty; stops at the first that is not, at a link, and at `root`.
void pruneBelow(const std::string& root, std::string_view rel);

// The running OS's path grammar (platform/paths.h has both).
// Parent folder of a path ("" for a bare name).
std::string parentDir(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);
// The last name of a path ("" for a root).
std::string baseName(std::string_view path);
// The path without repeated separators, "." and the ".." that a name before
// them cancels (none above a root), in the OS's own separator; "." for
// nothing. Lexical only: links are not looked at.
std::string cleanPath(std::string_view path);

}  // namespace kelvane::platform
