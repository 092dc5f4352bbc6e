// Windows files through the wide calls of the API: CreateFileW shared for
// reading, writing and deleting (so one thread's reader never keeps another
// from replacing or removing the file), wrapped in a C runtime descriptor;
// ReadFile and WriteFile on its handle (binary, no text translation);
// FlushFileBuffers; MoveFileExW replacing the target and writing through;
// FindFirstFileExW for listings; FILETIME (100-ns ticks since 1601) for the
// times; the read-only attribute for the write permission; LockFileEx.
#include "platform/files.h"

#include "platform/win32_headers.h"
#include "platform/win32_text.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tsn::platform {

namespace fs = std::filesystem;

namespace {

// The errno meaning of a Windows error.
int errno_of(DWORD err) noexcept {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_NETWORK_ACCESS_DENIED:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        default:
            return EIO;
    }
}

int last_errno() noexcept { return errno_of(GetLastError()); }

HANDLE handle_of(int fd) noexcept { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Largest piece one ReadFile or WriteFile call is given.
constexpr std::size_t IO_PIECE = std::size_t{1} << 30;

// FILETIME ticks of the Unix epoch.
constexpr std::int64_t EPOCH_TICKS = 116'444'736'000'000'000;
constexpr std::int64_t TICKS_PER_SEC = 10'000'000;

timespec time_of(const FILETIME& ft) noexcept {
    const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                                 ft.dwLowDateTime) -
                       EPOCH_TICKS;
    std::int64_t sec = ticks / TICKS_PER_SEC;
    std::int64_t rest = ticks % TICKS_PER_SEC;
    if (rest < 0) {
        rest += TICKS_PER_SEC;
        --sec;
    }
    timespec t{};
    t.tv_sec = static_cast<time_t>(sec);
    t.tv_nsec = static_cast<long>(rest * 100);
    return t;
}

// Ticks since 1601 of t (to the 100 ns below it); false before 1601, which
// a file time cannot hold.
bool ticks_of(const timespec& t, LARGE_INTEGER& out) noexcept {
    const std::int64_t ticks =
        static_cast<std::int64_t>(t.tv_sec) * TICKS_PER_SEC + static_cast<std::int64_t>(t.tv_nsec) / 100 + EPOCH_TICKS;
    if (ticks <= 0) return false;
    out.QuadPart = ticks;
    return true;
}

fs::perms perms_of(DWORD attributes) noexcept {
    using p = fs::perms;
    p out = p::owner_read | p::group_read | p::others_read;
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) out |= p::owner_write | p::group_write | p::others_write;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) out |= p::owner_exec | p::group_exec | p::others_exec;
    return out;
}

bool owner_may_write(fs::perms perms) noexcept { return (perms & fs::perms::owner_write) != fs::perms::none; }

// A symbolic link or a junction, which a listing shows as a link.
bool is_link(DWORD attributes, DWORD reparse_tag) noexcept {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

bool is_folder(const fs::path& path) noexcept {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::string path_text(const fs::path& path) { return win32::utf8_of(path.native()); }

fs::path path_of_text(std::string_view utf8) { return fs::path(win32::wide_of(utf8)); }

int open_file(const fs::path& path, open_as how, fs::perms perms, int& fd) noexcept {
    // Every opening may read the attributes: copies read them back and set them.
    DWORD access = FILE_READ_ATTRIBUTES;
    DWORD disposition = OPEN_EXISTING;
    int crt_flags = 0;
    switch (how) {
        case open_as::read:
            access |= GENERIC_READ;
            crt_flags = _O_RDONLY;
            break;
        case open_as::create_new:
            access |= GENERIC_WRITE;
            disposition = CREATE_NEW;
            break;
        case open_as::create_truncate:
            access |= GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            break;
        case open_as::append:
            // Without the right to write data anywhere else, every write goes
            // to the end of the file, as O_APPEND does.
            access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
            disposition = OPEN_ALWAYS;
            crt_flags = _O_APPEND;
            break;
        case open_as::keep:
            access |= GENERIC_READ | GENERIC_WRITE;
            disposition = OPEN_ALWAYS;
            break;
    }
    // A folder is no file, as POSIX says with EISDIR: Windows refuses to
    // open it with "access denied", and wine opens it and reads nothing.
    const DWORD existing = GetFileAttributesW(path.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    const DWORD attributes = owner_may_write(perms) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // No security attributes: the handle is not inherited.
    const HANDLE h = CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_errno();
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
    if (fd < 0) {
        CloseHandle(h);
        return EMFILE;  // the C runtime's table of descriptors is full
    }
    return 0;
}

int read_file(int fd, std::span<char> buf, std::size_t& got) noexcept {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(std::min(buf.size(), IO_PIECE)), &n, nullptr)) {
        const DWORD err = GetLastError();
        if (err != ERROR_HANDLE_EOF && err != ERROR_BROKEN_PIPE) return errno_of(err);
        n = 0;
    }
    got = n;
    return 0;
}

int write_file(int fd, std::string_view bytes) noexcept {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    while (!bytes.empty()) {
        DWORD n = 0;
        if (!WriteFile(h, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), IO_PIECE)), &n, nullptr)) {
            return last_errno();
        }
        bytes.remove_prefix(n);
    }
    return 0;
}

int flush_to_disk(int fd) noexcept {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    return FlushFileBuffers(h) ? 0 : last_errno();
}

int close_file(int fd) noexcept { return _close(fd) == 0 ? 0 : errno; }

int rename_replacing(const fs::path& from, const fs::path& to) noexcept {
    constexpr DWORD how = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(from.c_str(), to.c_str(), how)) return 0;
    const DWORD err = GetLastError();
    const DWORD a = GetFileAttributesW(to.c_str());
    if (err != ERROR_ACCESS_DENIED || a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_READONLY) == 0 ||
        (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return errno_of(err);
    }
    // Read-only forbids writing the target, not replacing it in its folder.
    if (!SetFileAttributesW(to.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return errno_of(err);
    if (MoveFileExW(from.c_str(), to.c_str(), how)) return 0;
    const int again = last_errno();
    SetFileAttributesW(to.c_str(), a);
    return again;
}

int remove_entry(const fs::path& path) noexcept {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return last_errno();
    // A link to a folder is removed as a folder: the link goes, not its target.
    if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) return RemoveDirectoryW(path.c_str()) ? 0 : last_errno();
    if (DeleteFileW(path.c_str())) return 0;
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED || (a & FILE_ATTRIBUTE_READONLY) == 0) return errno_of(err);
    // Read-only forbids writing the file, not removing it from its folder.
    if (!SetFileAttributesW(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return errno_of(err);
    if (DeleteFileW(path.c_str())) return 0;
    const int again = last_errno();
    SetFileAttributesW(path.c_str(), a);
    return again;
}

int create_folders(const fs::path& dir) noexcept {
    fs::path d = dir;
    if (!d.has_filename() && d.has_relative_path()) d = d.parent_path();  // "a\b\" is "a\b"
    if (d.empty()) return 0;
    if (CreateDirectoryW(d.c_str(), nullptr)) return 0;
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return is_folder(d) ? 0 : ENOTDIR;
    if (err == ERROR_ACCESS_DENIED && is_folder(d)) return 0;  // a drive's root
    if (err != ERROR_PATH_NOT_FOUND) return errno_of(err);
    const fs::path parent = d.parent_path();
    if (parent.empty() || parent == d) return errno_of(err);
    if (const int e = create_folders(parent); e != 0) return e;
    if (CreateDirectoryW(d.c_str(), nullptr)) return 0;
    err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && is_folder(d)) return 0;  // made by another at the same moment
    return errno_of(err);
}

int list_folder(const fs::path& dir, std::vector<folder_entry>& entries, fs::path& failed) {
    failed = dir;
    const fs::path pattern = dir / L"*";
    WIN32_FIND_DATAW data{};
    const HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                         FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // An empty drive root has not even "." and "..".
        if (err == ERROR_FILE_NOT_FOUND && is_folder(dir)) return 0;
        return errno_of(err);
    }
    int result = 0;
    for (;;) {
        const std::wstring_view name(data.cFileName);
        if (name != L"." && name != L"..") {
            fs::file_type type = fs::file_type::regular;
            if (is_link(data.dwFileAttributes, data.dwReserved0)) {
                type = fs::file_type::symlink;
            } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                type = fs::file_type::directory;
            }
            entries.push_back(folder_entry{win32::utf8_of(name), type, dir / data.cFileName});
        }
        if (!FindNextFileW(find, &data)) {
            const DWORD err = GetLastError();
            if (err != ERROR_NO_MORE_FILES) result = errno_of(err);
            break;
        }
    }
    FindClose(find);
    return result;
}

namespace {

int status_of_handle(HANDLE h, file_status& st) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        // Devices (NUL, the console) have no file information.
        if (GetFileType(h) != FILE_TYPE_CHAR) return last_errno();
        st = file_status{fs::file_type::character, 0, perms_of(0), {}, {}};
        return 0;
    }
    st.type = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? fs::file_type::directory
                                                                       : fs::file_type::regular;
    st.size = (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    st.perms = perms_of(info.dwFileAttributes);
    st.atime = time_of(info.ftLastAccessTime);
    st.mtime = time_of(info.ftLastWriteTime);
    return 0;
}

}  // namespace

int file_status_of(int fd, file_status& st) noexcept {
    const HANDLE h = handle_of(fd);
    return h == INVALID_HANDLE_VALUE ? EBADF : status_of_handle(h, st);
}

int file_status_of(const fs::path& path, file_status& st) noexcept {
    // Reading only the attributes passes by the sharing of other programs'
    // openings; FILE_FLAG_BACKUP_SEMANTICS opens folders too. Links are followed.
    const HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_errno();
    const int err = status_of_handle(h, st);
    CloseHandle(h);
    return err;
}

namespace {

// Changes what change asks in the basic information of the open file: its
// times (0: left as they are) and attributes (0: left as they are).
template <class Change>
int change_basic_info(int fd, Change change) noexcept {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return last_errno();
    const DWORD attributes = basic.FileAttributes;
    basic.CreationTime.QuadPart = 0;
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    basic.FileAttributes = 0;
    if (const int err = change(basic, attributes); err != 0) return err;
    return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) ? 0 : last_errno();
}

}  // namespace

int set_file_perms(int fd, fs::perms perms) noexcept {
    return change_basic_info(fd, [perms](FILE_BASIC_INFO& basic, DWORD attributes) {
        attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_NORMAL);
        if (!owner_may_write(perms)) attributes |= FILE_ATTRIBUTE_READONLY;
        // No attribute at all is written FILE_ATTRIBUTE_NORMAL: 0 would mean "unchanged".
        basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
        return 0;
    });
}

int set_file_times(int fd, const timespec& atime, const timespec& mtime) noexcept {
    return change_basic_info(fd, [&](FILE_BASIC_INFO& basic, DWORD) {
        return ticks_of(atime, basic.LastAccessTime) && ticks_of(mtime, basic.LastWriteTime) ? 0 : EINVAL;
    });
}

bool write_denied(const fs::path& path) noexcept {
    const DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    if ((a & FILE_ATTRIBUTE_READONLY) != 0) return true;
    // Opening it for writing, without writing, finds another program that
    // holds it without sharing it for writing.
    const HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_DATA, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return last_errno() == EACCES;
}

int lock_exclusive(int fd) noexcept {
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return EBADF;
    OVERLAPPED at{};  // the lock covers the first byte
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 0;
    const DWORD err = GetLastError();
    return err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING ? EWOULDBLOCK : errno_of(err);
}

unsigned long process_id() noexcept { return GetCurrentProcessId(); }

std::uint64_t raise_open_file_limit() noexcept {
    // The C runtime's own limit, the only one a process can raise: 8192 in
    // the universal C runtime, 2048 in the older msvcrt.
    if (_setmaxstdio(8192) == -1) _setmaxstdio(2048);
    const int now = _getmaxstdio();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

int open_null_device(int& fd) noexcept {
    const HANDLE h = CreateFileW(L"NUL", GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_errno();
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY);
    if (fd >= 0) return 0;
    CloseHandle(h);
    return EMFILE;
}

}  // namespace tsn::platform
