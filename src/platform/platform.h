// The operating-system seam of Vellomir.
//
// Everything the repair core asks of the operating system goes through this header: opening,
// reading and writing files, listing and removing folders, folders held open (Folder), the
// per-user temporary folder, file times and the current clock. The core never includes a system
// header itself, so a Win32 implementation can sit beside the POSIX one, and tests can substitute
// an implementation that fails on cue (see ScopedFileSystem).
//
// Paths and texts are 16-bit strings (std::u16string). The POSIX implementation converts them to
// UTF-8 at its edge. Folder names in a path are separated by kSeparator.
//
// Usage:
//   platform::FileSystem& fs = platform::Fs();
//   std::unique_ptr<platform::File> file = fs.OpenExclusiveRead(u"/home/me/Book.ods");
//   if (!file) { /* missing, not a regular file, unreadable or locked by another process */ }
//   std::vector<uint8_t> block(platform::kBlockSize);
//   int64_t n = platform::ReadAt(*file, 0, block.data(), block.size());
//   std::unique_ptr<platform::Folder> temp = fs.OpenTempFolder();  // checked once, held open
//   if (temp) temp->CreateFile(u"scratch.zip", platform::CreateMode::kReplace, 0);
#ifndef VELLOMIR_PLATFORM_PLATFORM_H_
#define VELLOMIR_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellomir::platform {

using Path = std::u16string;

// The separator between folder names in a path on this platform.
#ifdef _WIN32
inline constexpr char16_t kSeparator = u'\\';
#else
inline constexpr char16_t kSeparator = u'/';
#endif

// A point in time as 100-nanosecond units since 1601-01-01 00:00:00 UTC, the unit in which zip
// tools and Windows count file times. 0 means "not known".
using FileTime = uint64_t;

// File attribute bits as the zip format's MS-DOS byte has them.
enum FileAttributes : uint32_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNormal = 0x80,
};

struct FileTimes {
  FileTime creation = 0;
  FileTime last_access = 0;
  FileTime last_write = 0;
};

// What the writer needs to know of a file it packs.
struct FileInfo {
  uint32_t attributes = 0;  // FileAttributes bits
  uint64_t size = 0;
  FileTimes times;
  // Tells this file from any other on its volume while it exists (the inode number; 0 when not
  // known). A file written afresh and renamed into another's place has another identity, even
  // when it was given the old one's size and times.
  uint64_t identity = 0;
};

// An open file. Reads and writes happen at the current position, which Seek sets, as with the
// Windows file calls; ReadAt below combines the two. Destroying the object closes the file and
// releases any lock it holds.
class File {
 public:
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Moves the position to `offset` bytes from the start. False if the file cannot be
  // repositioned (it is not a disk file) or the offset is negative.
  virtual bool Seek(int64_t offset) = 0;
  // Reads up to `size` bytes at the position and advances it. Returns the number of bytes read,
  // 0 at the end of the file, -1 when the read failed (a bad sector, a vanished device). A read
  // returns fewer than `size` bytes only at the end of the file or when an error stopped it after
  // some bytes: never a short read in the middle of a readable file. A caller that must tell the
  // two apart reads on; the next read gives 0 at the end and -1 at an error that persists.
  virtual int64_t Read(void* buffer, size_t size) = 0;
  // Reads up to `size` bytes at `offset`, as Seek and then Read do; the position afterwards is
  // not defined. One call where the system can read at an offset, which matters for a source of
  // millions of false headers that are each read once.
  virtual int64_t ReadAt(int64_t offset, void* buffer, size_t size);
  // Writes all `size` bytes at the position and advances it. False when not all of them could be
  // written (a full disk, a failing device).
  virtual bool Write(const void* buffer, size_t size) = 0;
  // The current size in bytes, or -1 when it cannot be had.
  virtual int64_t Size() = 0;
  // True for a file on a disk that can be repositioned (a regular file).
  virtual bool IsDiskFile() = 0;
  // Attributes, size and times of the open file.
  virtual std::optional<FileInfo> Info() = 0;
  // Sets the file's times; a time of 0 is left as it is.
  virtual bool SetTimes(const FileTimes& times) = 0;
  // Flushes the file's data to stable storage.
  virtual bool Sync() = 0;
  // Cuts the file to `size` bytes (the position stays where it is). False when it cannot be cut.
  virtual bool Truncate(int64_t size) = 0;

 protected:
  File() = default;
};

// Reads up to `size` bytes at `offset` (File::ReadAt). Returns -1 when the read failed.
int64_t ReadAt(File& file, int64_t offset, void* buffer, size_t size);
// Reads exactly `size` bytes at `offset`. False on a failure and on an early end of the file.
bool ReadExactAt(File& file, int64_t offset, void* buffer, size_t size);

// Files are read, scanned and copied in blocks of this size: few calls to the system per megabyte,
// and memory that does not grow with the file.
inline constexpr size_t kBlockSize = 64 * 1024;
// A block that cannot be read (a bad sector) is read again in pieces of this size, so that one bad
// sector costs the bytes of its own piece, not those of the whole block around it.
inline constexpr size_t kPieceSize = 4096;

// What CopyRange does when a read fails.
enum class ReadFailure {
  kFailsTheCopy,
  // The failing block is read again in pieces of kPieceSize, and the copy ends at the first piece
  // that cannot be read: of a damaged source, everything before the damage is kept.
  kEndsTheCopy,
};
struct CopyResult {
  uint64_t bytes = 0;         // bytes read and written
  bool read_failed = false;   // a read failed; the copy ended there
  bool write_failed = false;  // a write failed; the copy ended there
};
// A count for CopyRange that copies up to the end of the file.
inline constexpr uint64_t kToTheEnd = std::numeric_limits<uint64_t>::max();
// Copies up to `count` bytes from `offset` of `from` to the position of `to`, in blocks of
// kBlockSize; fewer when `from` ends first. `observe`, when given, sees every block once it is
// written, in order (a checksum is computed that way).
CopyResult CopyRange(File& from, int64_t offset, uint64_t count, File& to,
                     ReadFailure on_read_failure = ReadFailure::kFailsTheCopy,
                     const std::function<void(std::span<const uint8_t>)>& observe = {});

// A lock held on a file for the lifetime of the object.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// A file being written that takes its name only at the end.
class PendingFile : public File {
 public:
  // Flushes the data to stable storage, then gives the file the name `path` without ever
  // replacing anything there, and makes the name durable. False when anything exists at `path`
  // or the file could not be flushed or named; the file stays unnamed then and can be published
  // under another name.
  virtual bool Publish(const Path& path) = 0;
};

struct FolderEntry {
  Path name;               // the entry's own name, without its folder
  bool is_folder = false;  // a real folder; a link to a folder counts as a file, so that a
                           // tree walk removes the link and never what it points to
  uint64_t size = 0;       // a regular file's size when it was listed; 0 for anything else
};

// How CreateFile treats a file that already exists at the path.
enum class CreateMode {
  kReplace,  // empty an existing file, unless it is read-only
  kNewOnly,  // fail if anything exists at the path
};

// A folder held open. Its operations name what lies below it by a relative path, with kSeparator
// between names; every name on the way must be a plain name ("", "." and ".." are refused), and no
// link is ever followed on the way or at the end (an operation on a link acts on the link itself,
// or fails). The folder stays the one that was opened, however it or the folders above it are
// renamed or replaced afterwards, so nobody can redirect what is written into it. (Win32: a
// folder handle opened without delete sharing, every call relative to it with reparse points
// refused.) An empty relative path names the folder itself where the operation allows it.
class Folder {
 public:
  virtual ~Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The path the folder had when it was opened: for messages only, never used to reach it.
  virtual const Path& OpenedPath() const = 0;
  // A real folder below this one, held open in turn. Nothing for a link, a file or a missing name.
  virtual std::unique_ptr<Folder> OpenFolder(const Path& relative) = 0;
  // As FileSystem::CreateFile and FileSystem::OpenSharedRead, below this folder.
  virtual std::unique_ptr<File> CreateFile(const Path& relative, CreateMode mode,
                                           uint32_t attributes) = 0;
  virtual std::unique_ptr<File> OpenSharedRead(const Path& relative) = 0;
  // As the FileSystem calls of the same names, below this folder.
  virtual bool Exists(const Path& relative) = 0;
  virtual bool IsFolder(const Path& relative) = 0;
  virtual bool DeleteFile(const Path& relative) = 0;
  virtual bool CreateFolder(const Path& relative) = 0;
  virtual bool RemoveFolder(const Path& relative) = 0;
  virtual std::optional<std::vector<FolderEntry>> ListFolder(const Path& relative) = 0;
  virtual bool SetNormalAttributes(const Path& relative) = 0;
  virtual bool MoveFile(const Path& from, const Path& to) = 0;
  virtual std::unique_ptr<FileLock> LockExclusive(const Path& relative) = 0;
  // Removes everything in this folder but the entry named `keep` (plain ASCII; null keeps
  // nothing), links removed and never followed, with calls that are safe in a signal handler:
  // nothing is allocated and no lock is taken. For a program that must end at once and leave no
  // scratch files behind.
  virtual void RemoveContentsNow(const char16_t* keep) noexcept = 0;

 protected:
  Folder() = default;
};

// The operating-system calls of the repair core. Fs() gives the one in use.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens a document for exclusive reading: regular files only (a folder, pipe or device fails,
  // so reading never hangs on one), and not while another process holds a lock on it. The open
  // file holds a lock of its own until it is closed, so that cooperating programs leave it alone.
  virtual std::unique_ptr<File> OpenExclusiveRead(const Path& path) = 0;
  // Opens an existing regular file for reading while others may read it too; fails while another
  // process holds an exclusive lock on it.
  virtual std::unique_ptr<File> OpenSharedRead(const Path& path) = 0;
  // Creates a regular file for exclusive writing and reading. `attributes` (kAttrReadOnly) apply
  // to the file on disk; the open file can be written all the same. An existing read-only file is
  // never emptied or replaced: that fails, whoever runs the program. A link at the path is never
  // followed.
  virtual std::unique_ptr<File> CreateFile(const Path& path, CreateMode mode,
                                           uint32_t attributes) = 0;

  // True when anything (a file, a folder, a link) exists at the path.
  virtual bool Exists(const Path& path) = 0;
  // True when a folder exists at the path (a link to a folder does not count).
  virtual bool IsFolder(const Path& path) = 0;
  // True when the path leads to a folder, through links if need be: a folder the user names.
  virtual bool NamesFolder(const Path& path) = 0;
  // The longest file name, in the units of NativeNameLength, that the file system of `folder`
  // takes.
  virtual size_t MaxNameLength(const Path& folder) = 0;
  // Removes one file or link. False when nothing was removed.
  virtual bool DeleteFile(const Path& path) = 0;
  // Creates one folder; its parent must exist. False when it could not be created, also when it
  // exists already.
  virtual bool CreateFolder(const Path& path) = 0;
  // Removes an empty folder. False when it is not empty or cannot be removed.
  virtual bool RemoveFolder(const Path& path) = 0;
  // Every entry of a folder, hidden ones included, "." and ".." left out, in the order the
  // system gives them. Nothing when the folder cannot be listed.
  virtual std::optional<std::vector<FolderEntry>> ListFolder(const Path& path) = 0;
  // Makes a file or folder writable for its owner (clears read-only), so that it and what lies in
  // it can be removed. A link is left as it is.
  virtual bool SetNormalAttributes(const Path& path) = 0;
  // Renames a file, replacing a file at `to` (used inside the private workspace only).
  virtual bool MoveFile(const Path& from, const Path& to) = 0;
  // Creates a file in `folder` that has no name of its own until it is published: a result that
  // appears whole or not at all. A program that ends before Publish leaves nothing behind where the
  // file system allows it (an unnamed file), else a hidden scratch name that the file's
  // destruction removes.
  virtual std::unique_ptr<PendingFile> CreatePendingFile(const Path& folder) = 0;

  // Takes an exclusive lock on the file at `path` (created when missing, readable by its owner
  // only), waiting while another process holds it. Nothing when the file cannot be opened.
  virtual std::unique_ptr<FileLock> LockExclusive(const Path& path) = 0;
  // Opens the real folder at `path` and holds it (Folder). Nothing when there is none, or a link
  // stands at the path.
  virtual std::unique_ptr<Folder> OpenFolder(const Path& path) = 0;

  // The per-user temporary folder for Vellomir's scratch files, checked once and then held open,
  // so that whatever happens to its path afterwards, everything written below it stays in it. It
  // lies in the system's temporary folder ($TMPDIR, else the system's default), which must be one
  // where nobody else can rename or replace it: a folder that others may write to without the
  // sticky bit, or one owned by another user than the user or root, is passed over for the next
  // candidate. The private folder is a real folder (not a link) owned by the user, closed to
  // everybody else; one found open to others is closed and emptied first, so nothing someone
  // planted in it is used. Nothing when no such folder can be had, also when a link or another
  // user's folder stands in its place: someone is meddling, and no other place is tried.
  virtual std::unique_ptr<Folder> OpenTempFolder() = 0;
  // The process's current folder, without a trailing separator.
  virtual Path CurrentFolder() = 0;
  // The current time.
  virtual FileTime CurrentTime() = 0;
  // The offset of local time from UTC at this moment, in seconds (east positive).
  virtual int64_t LocalTimeOffsetSeconds() = 0;
};

// The file system in use: the POSIX (or Win32) one unless a test has put another in place.
FileSystem& Fs();
// The system's own file system, whatever Fs() returns; wrappers in tests forward to it.
FileSystem& SystemFs();

// Puts `replacement` in place of Fs() for the lifetime of this object (tests only; not
// thread-safe against a run in progress).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(FileSystem& replacement);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  FileSystem* previous_;
};

// Text conversion at the edge between 16-bit texts and the system's 8-bit names, which on POSIX
// are UTF-8. Bytes that are not valid UTF-8 become the lone surrogates U+DC80 to U+DCFF and turn
// back into the same bytes, so any byte string survives the round trip (as Python's
// "surrogateescape" does). Member names inside zip containers use the same encoding.
std::u16string FromNative(std::string_view bytes);
std::string ToNative(std::u16string_view text);

// True when `bytes` are valid UTF-8 throughout (no overlong forms, surrogates or values above
// U+10FFFF), as the names of an OpenDocument package must be.
bool IsValidUtf8(std::string_view bytes);

// Plain UTF-8 output for people (log lines on a terminal): invalid sequences become U+FFFD.
std::string ToUtf8ForDisplay(std::u16string_view text);

// The length of a name as the file system counts it (bytes of ToNative on POSIX), for
// FileSystem::MaxNameLength.
size_t NativeNameLength(std::u16string_view name);

// True when the process's standard error goes to a terminal, where a person watches it.
bool StandardErrorIsTerminal();

}  // namespace vellomir::platform

#endif  // VELLOMIR_PLATFORM_PLATFORM_H_
