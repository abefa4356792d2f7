// Read-only files below "\SystemRoot\": the host folder a test or the host program chooses.
#include "platform/registry/ZwFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/nt/Irql.h"
#include "platform/nt/PagedPool.h"
#include "platform/registry/RegistryHost.h"
#include "platform/registry/RegistryInternal.h"

namespace platform {
namespace {

// Guards g_systemRoot. SetSystemRoot and GetSystemRoot both take it, and ResolveFile reads the
// root through GetSystemRoot once per call, so one resolution walks a single root even if the root
// changes meanwhile.
std::mutex g_rootLock;
std::filesystem::path g_systemRoot;
// Counts the FileObjectData objects alive: the constructor raises it and the destructor lowers it
// after closing the descriptor. FileOpenCount reads it, so a test can check that every handle it
// opened was closed.
std::atomic<size_t> g_openFiles{0};

// Compared without regard to case, trailing backslash included, so a bare "\SystemRoot" fails in
// ResolveFile with STATUS_OBJECT_PATH_NOT_FOUND.
constexpr std::u16string_view kSystemRootPrefix = u"\\SystemRoot\\";

// The object a file handle stands for. ZwCreateFile makes it with CreateHandleObject, and
// ZwReadFile and ZwQueryInformationFile find it again with LookupHandleObject.
struct FileObjectData {
    static constexpr ULONG Tag = MakePoolTag("ZwFl");
    static constexpr const char* TypeName = "HostFile";

    // Takes over the host descriptor.
    FileObjectData(int fd, ACCESS_MASK access) : Fd(fd), Access(access) { ++g_openFiles; }
    // The object owns the descriptor from its construction on, so its destruction closes it. When
    // CreateHandleObject fails, ZwCreateFile closes the descriptor itself.
    ~FileObjectData()
    {
        ::close(Fd);
        --g_openFiles;
    }
    FileObjectData(const FileObjectData&) = delete;
    FileObjectData& operator=(const FileObjectData&) = delete;

    int Fd;
    // The mask MapFileAccess produced. ZwReadFile refuses the read without FILE_READ_DATA.
    ACCESS_MASK Access;
    // The offset after the last successful read. A read without a ByteOffset starts here, and
    // FilePositionInformation reports it.
    std::atomic<uint64_t> Position{0};
};

// The status the real call gives for a host error.
NTSTATUS StatusOfErrno(int error)
{
    // Any errno not listed becomes STATUS_UNEXPECTED_IO_ERROR; EROFS and EPERM are reported like
    // EACCES.
    switch (error) {
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_UNEXPECTED_IO_ERROR;
    }
}

// Opens a regular file for reading. Anything else (a folder, a FIFO, a device, a socket) is
// refused before it is opened, and checked again on the descriptor so that an entry swapped in
// between is refused too; opening without blocking keeps a FIFO from stalling the caller.
NTSTATUS OpenRegularFile(const std::filesystem::path& file, int* fd)
{
    struct stat info {};
    // stat follows symbolic links, so a link that ends at a regular file passes this check.
    if (::stat(file.c_str(), &info) != 0) {
        return StatusOfErrno(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    if (!S_ISREG(info.st_mode)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // O_CLOEXEC keeps the descriptor out of any process the host starts, and O_NOCTTY keeps it
    // from becoming a controlling terminal.
    const int opened = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) {
        return StatusOfErrno(errno);
    }
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(opened);
        return S_ISDIR(info.st_mode) ? STATUS_FILE_IS_A_DIRECTORY : STATUS_INVALID_DEVICE_REQUEST;
    }
    *fd = opened;
    return STATUS_SUCCESS;
}

// Encodes each UTF-16 unit as one to three UTF-8 bytes for the host's file names. Example: u'é'
// (0xE9) gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
std::string ToHostName(std::u16string_view name)
{
    std::string out;
    for (char16_t c : name) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Keeps ASCII bytes and turns every byte of 0x80 or above into '?'. A non-ASCII host name
// therefore matches only through FindEntry's exact lookup, never through its case-blind scan.
std::u16string FromHostName(const std::string& name)
{
    std::u16string out;
    for (unsigned char c : name) {
        out.push_back(static_cast<char16_t>(c < 0x80 ? c : u'?'));
    }
    return out;
}

// The entry of `folder` named `name` without regard to case (an exact match first).
bool FindEntry(const std::filesystem::path& folder, std::u16string_view name, std::filesystem::path* found)
{
    // Errors go into ec instead of throwing. A folder that cannot be listed makes the loop below
    // run zero times, and the lookup returns false.
    std::error_code ec;
    // The exact spelling is tried first, so it wins over entries that differ from it only in case.
    std::filesystem::path exact = folder / ToHostName(name);
    if (std::filesystem::exists(exact, ec)) {
        *found = exact;
        return true;
    }
    // Otherwise the first entry, in the host's listing order, whose name equals `name` without
    // regard to case.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (reg::EqualNoCase(FromHostName(entry.path().filename().string()), name)) {
            *found = entry.path();
            return true;
        }
    }
    return false;
}

// Maps "\SystemRoot\a\b" onto the root folder one component at a time, matching each without
// regard to case. Example: with root /r, "\SYSTEMROOT\system32\X.INI" can resolve to
// /r/System32/x.ini. Only absolute names are taken, so RootDirectory must be null.
NTSTATUS ResolveFile(POBJECT_ATTRIBUTES oa, std::filesystem::path* file)
{
    if (oa == nullptr || oa->RootDirectory != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string_view name;
    NTSTATUS status = reg::ViewOf(oa->ObjectName, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::filesystem::path root = GetSystemRoot();
    // An empty root means none was set; every name then fails here.
    if (root.empty() || !reg::StartsWithNoCase(name, kSystemRootPrefix)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    name.remove_prefix(kSystemRootPrefix.size());
    std::filesystem::path current = root;
    while (true) {
        size_t end = name.find(u'\\');
        std::u16string_view part = name.substr(0, end);
        const bool last = end == std::u16string_view::npos;
        // An empty part comes from a doubled or trailing backslash ("a\\b", "a\"). "." and ".."
        // are refused, so each step goes one folder down.
        if (part.empty() || part == u"." || part == u"..") {
            return STATUS_OBJECT_NAME_INVALID;
        }
        std::filesystem::path next;
        if (!FindEntry(current, part, &next)) {
            // A missing last part is a missing name; a missing part before it is a missing path.
            return last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        current = next;
        if (last) {
            break;
        }
        name.remove_prefix(end + 1);
    }
    *file = current;
    return STATUS_SUCCESS;
}

// Keeps the low 24 bits (the specific and standard rights) and replaces the generic bits with file
// rights. Example: GENERIC_READ gives FILE_GENERIC_READ, which includes FILE_READ_DATA.
// GENERIC_ALL also adds FILE_WRITE_DATA, which ZwCreateFile then refuses.
ACCESS_MASK MapFileAccess(ACCESS_MASK access)
{
    ACCESS_MASK granted = access & 0x00FFFFFFu;
    if ((access & (GENERIC_READ | GENERIC_ALL)) != 0) granted |= FILE_GENERIC_READ;
    if ((access & (GENERIC_WRITE | GENERIC_ALL)) != 0) granted |= FILE_WRITE_DATA;
    return granted;
}

// Tolerates a null block, so callers need not check it.
void SetIoStatus(PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information)
{
    if (iosb != nullptr) {
        iosb->Status = status;
        iosb->Information = information;
    }
}

}  // namespace

// An empty folder makes every later open fail with STATUS_OBJECT_PATH_NOT_FOUND.
void SetSystemRoot(const std::filesystem::path& folder)
{
    std::lock_guard<std::mutex> guard(g_rootLock);
    g_systemRoot = folder;
}

std::filesystem::path GetSystemRoot()
{
    std::lock_guard<std::mutex> guard(g_rootLock);
    return g_systemRoot;
}

size_t FileOpenCount() { return g_openFiles.load(); }

}  // namespace platform

using platform::FileObjectData;

// Opens an existing file for reading only; size, attributes, sharing, options and extended
// attributes are ignored. Access and disposition are checked before the name is resolved, so a
// write request fails with STATUS_ACCESS_DENIED even for a name that does not exist.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    UNREFERENCED_PARAMETER(AllocationSize);
    UNREFERENCED_PARAMETER(FileAttributes);
    UNREFERENCED_PARAMETER(ShareAccess);
    UNREFERENCED_PARAMETER(CreateOptions);
    UNREFERENCED_PARAMETER(EaBuffer);
    UNREFERENCED_PARAMETER(EaLength);
    platform::IrqlCheckAtMost(PASSIVE_LEVEL, "ZwCreateFile");
    if (FileHandle == nullptr || IoStatusBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *FileHandle = nullptr;
    const ACCESS_MASK access = platform::MapFileAccess(DesiredAccess);
    NTSTATUS status = STATUS_SUCCESS;
    std::filesystem::path file;
    if ((access & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) != 0 ||
        (CreateDisposition != FILE_OPEN && CreateDisposition != FILE_OPEN_IF)) {
        status = STATUS_ACCESS_DENIED;  // the system root is read-only here
    } else {
        status = platform::ResolveFile(ObjectAttributes, &file);
    }
    int fd = -1;
    if (NT_SUCCESS(status)) {
        status = platform::OpenRegularFile(file, &fd);
    }
    if (NT_SUCCESS(status)) {
        // On success the handle object owns fd. On failure it was never handed over, so it is
        // closed here.
        status = platform::reg::CreateHandleObject<FileObjectData>(FileHandle, fd, access);
        if (!NT_SUCCESS(status)) {
            ::close(fd);
        }
    }
    // Information is FILE_OPENED on success and 0 otherwise.
    platform::SetIoStatus(IoStatusBlock, status, NT_SUCCESS(status) ? FILE_OPENED : 0);
    return status;
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions)
{
    // The same as ZwCreateFile with FILE_OPEN, the open options passed as create options.
    return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess,
                        FILE_OPEN, OpenOptions, nullptr, 0);
}

// Synchronous only: an event or APC is refused, and the call returns with the read done. Key is
// ignored.
NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine, PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                    PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    UNREFERENCED_PARAMETER(Key);
    platform::IrqlCheckAtMost(PASSIVE_LEVEL, "ZwReadFile");
    if (IoStatusBlock == nullptr || (Buffer == nullptr && Length != 0) || Event != nullptr || ApcRoutine != nullptr ||
        ApcContext != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    FileObjectData* file;
    NTSTATUS status = platform::reg::LookupHandleObject(FileHandle, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((file->Access & FILE_READ_DATA) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    // Refused before any read, so Position stays unchanged.
    if (ByteOffset != nullptr && ByteOffset->QuadPart < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Example: Position 100 and no ByteOffset reads from 100; ByteOffset 0 reads from 0 whatever
    // Position is.
    const uint64_t offset = ByteOffset != nullptr ? static_cast<uint64_t>(ByteOffset->QuadPart) : file->Position.load();
    // Only the bytes asked for are read, where the file stands now.
    uint64_t count = 0;
    // A paged pool buffer is read through a bounce buffer: its pages are protected while other
    // threads run above APC_LEVEL, and the host's read would fail on them where the copy only
    // faults them in. Any other buffer is read into directly.
    uint8_t bounce[16384];
    const bool paged = platform::detail::PagedArenaContains(Buffer);
    // Loops until Length bytes are in, the file ends, or an error occurs, because pread may return
    // fewer bytes than asked. Example: 40000 bytes into a paged buffer take reads of 16384, 16384
    // and 7232.
    while (count < Length) {
        auto* into = static_cast<uint8_t*>(Buffer) + count;
        const size_t want = paged ? std::min<uint64_t>(Length - count, sizeof bounce) : Length - count;
        const ssize_t n = ::pread(file->Fd, paged ? bounce : into, want, static_cast<off_t>(offset + count));
        if (paged && n > 0) {
            std::memcpy(into, bounce, static_cast<size_t>(n));
        }
        // EINTR retries the same chunk. The copy above was skipped, because n is negative.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A failure returns no byte count, even if earlier chunks were read, and leaves Position
        // unchanged.
        if (n < 0) {
            status = platform::StatusOfErrno(errno);
            platform::SetIoStatus(IoStatusBlock, status, 0);
            return status;
        }
        if (n == 0) {
            break;
        }
        count += static_cast<uint64_t>(n);
    }
    // Zero bytes for a nonzero Length is end of file; a partial read succeeds with its count. A
    // zero Length reads nothing, so end of file is judged from the size. Example: size 100 gives
    // STATUS_END_OF_FILE at offset 100 and success with 0 bytes at offset 50.
    bool atEnd = count == 0;
    if (Length == 0) {
        struct stat host {};
        atEnd = ::fstat(file->Fd, &host) != 0 || offset >= static_cast<uint64_t>(host.st_size);
    }
    if (atEnd) {
        platform::SetIoStatus(IoStatusBlock, STATUS_END_OF_FILE, 0);
        return STATUS_END_OF_FILE;
    }
    // An explicit ByteOffset also moves Position, to the end of what was read.
    file->Position = offset + count;
    platform::SetIoStatus(IoStatusBlock, STATUS_SUCCESS, count);
    return STATUS_SUCCESS;
}

// Answers FileStandardInformation and FilePositionInformation from the host descriptor; any other
// class gets STATUS_INVALID_INFO_CLASS.
NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass)
{
    platform::IrqlCheckAtMost(PASSIVE_LEVEL, "ZwQueryInformationFile");
    if (IoStatusBlock == nullptr || FileInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    FileObjectData* file;
    NTSTATUS status = platform::reg::LookupHandleObject(FileHandle, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (FileInformationClass == FileStandardInformation) {
        if (Length < sizeof(FILE_STANDARD_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        struct stat host {};
        if (::fstat(file->Fd, &host) != 0) {
            return platform::StatusOfErrno(errno);
        }
        const uint64_t size = static_cast<uint64_t>(host.st_size);
        FILE_STANDARD_INFORMATION info{};
        info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        // Rounds up to whole 4096-byte units: 5000 gives 8192, 4096 stays 4096, and 0 stays 0.
        info.AllocationSize.QuadPart = static_cast<LONGLONG>((size + 4095) & ~uint64_t{4095});
        // DeletePending and Directory stay zero from the initializer. The file was opened as a
        // regular file.
        info.NumberOfLinks = 1;
        // memcpy writes into the caller's buffer without assuming its alignment.
        std::memcpy(FileInformation, &info, sizeof info);
        platform::SetIoStatus(IoStatusBlock, STATUS_SUCCESS, sizeof info);
        return STATUS_SUCCESS;
    }
    if (FileInformationClass == FilePositionInformation) {
        if (Length < sizeof(FILE_POSITION_INFORMATION)) {
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        FILE_POSITION_INFORMATION info{};
        info.CurrentByteOffset.QuadPart = static_cast<LONGLONG>(file->Position.load());
        std::memcpy(FileInformation, &info, sizeof info);
        platform::SetIoStatus(IoStatusBlock, STATUS_SUCCESS, sizeof info);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_INFO_CLASS;
}
