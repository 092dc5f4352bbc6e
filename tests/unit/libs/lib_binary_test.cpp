// Checks of the built native libraries as shipped: which symbols they export,
// and that the 32-bit x86 builds compute bit for bit what the 64-bit builds do.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "param_name.h"

extern char** environ;

namespace {

struct Output {
    int spawn_error = 0;  // errno of the failed start, 0 if the program ran
    int exit_code = -1;   // -1 unless it exited normally
    std::string text;     // its standard output
};

// Runs a program without a shell and collects its standard output. A program
// that cannot be started at all (ENOEXEC: a 32-bit ELF on a kernel without
// 32-bit support) shows in spawn_error.
Output run(const std::vector<std::string>& argv, bool search_path)
{
    Output out;
    int fds[2];
    if (pipe(fds) != 0) {
        out.spawn_error = errno;
        return out;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                               : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before reading, or read would never report end
    // of file.
    close(fds[1]);
    // The spawn functions return the error number instead of setting errno; with no child started
    // there is nothing to read or wait for.
    if (rc != 0) {
        close(fds[0]);
        out.spawn_error = rc;
        return out;
    }
    char buf[65536];
    // Drains the pipe before waiting for the child: one that prints more than the pipe holds
    // blocks until it is read, so waiting first could hang both. Zero bytes means end of output,
    // and only an interrupted read is retried.
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.text.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal keeps exit_code at -1, so a check for 0 fails.
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    }
    return out;
}

// Runs a 32-bit x86 program: natively where the kernel runs such programs,
// otherwise under the qemu-i386 user-mode emulator (e.g. a virtual machine
// whose kernel lacks IA-32 emulation).
Output run32(const std::string& path)
{
    Output out = run({path}, false);
    // Other start errors are returned as they are. If the emulator is missing too, the failure
    // recorded here explains it and ENOENT still reaches the caller.
    if (out.spawn_error == ENOEXEC) {
        out = run({"qemu-i386", path}, true);
        if (out.spawn_error == ENOENT) {
            ADD_FAILURE() << "this kernel cannot run 32-bit x86 programs and qemu-i386 is not "
                             "installed (Debian package qemu-user): cannot check "
                          << path;
        }
    }
    return out;
}

bool present(const std::string& path) { return !path.empty() && std::ifstream(path).good(); }

// ELF class (1 = 32-bit, 2 = 64-bit) and machine of a file; {0, 0} if unreadable.
std::pair<int, int> elf_kind(const std::string& path)
{
    unsigned char h[20] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(h), sizeof h);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. A file shorter than 20 bytes has already failed the read.
    if (!in || std::memcmp(h, "\x7f" "ELF", 4) != 0) {
        return {0, 0};
    }
    return {h[4], h[18] | (h[19] << 8)};  // little-endian e_machine
}

constexpr int kElf32 = 1, kElf64 = 2, kMachine386 = 3, kMachineX86_64 = 62;

// Defined dynamic symbols of a shared library: name -> nm type letter.
std::vector<std::pair<std::string, char>> dynamic_symbols(const std::string& path)
{
    const Output out = run({"nm", "-D", "--defined-only", path}, true);
    // ASSERT macros return without a value and do not fit here, so after a failure the caller
    // still gets whatever symbols were parsed.
    EXPECT_EQ(out.spawn_error, 0) << "cannot run nm";
    EXPECT_EQ(out.exit_code, 0) << "nm failed on " << path;
    std::vector<std::pair<std::string, char>> symbols;
    std::istringstream lines(out.text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string value, type, name;
        // A version suffix is cut off, so plot@@V1 becomes plot; without an @, find gives npos and
        // the whole name stays.
        if (fields >> value >> type >> name) {
            symbols.emplace_back(name.substr(0, name.find('@')), type[0]);
        }
    }
    return symbols;
}

struct Library {
    const char* name;
    std::string path;
    int elf_class, machine;
    std::set<std::string> exports;
};

std::vector<Library> libraries()
{
    // Both widths share these sets, so a 32-bit build with decorated names would fail.
    const std::set<std::string> sigfilt = {"EEMA", "HPF"};
    const std::set<std::string> densgrid = {"plot"};
    return {
        {"sigfilt64", TSN_SIGFILT64, kElf64, kMachineX86_64, sigfilt},
        {"densgrid64", TSN_DENSGRID64, kElf64, kMachineX86_64, densgrid},
        {"sigfilt32", TSN_SIGFILT32, kElf32, kMachine386, sigfilt},
        {"densgrid32", TSN_DENSGRID32, kElf32, kMachine386, densgrid},
    };
}

class LibBinarySymbols : public ::testing::TestWithParam<Library> {};

TEST_P(LibBinarySymbols, ExportsExactlyTheEntryPoints)
{
    const Library& lib = GetParam();
    // An empty path means not built and skips; a path that is set but missing fails below.
    if (lib.path.empty()) {
        GTEST_SKIP() << "32-bit libraries not built (TSN_LIB32 is OFF or -m32 is unavailable)";
    }
    ASSERT_TRUE(present(lib.path)) << lib.path;
    EXPECT_EQ(elf_kind(lib.path), std::make_pair(lib.elf_class, lib.machine)) << lib.path;

    // In nm's letters T is code, W a weak symbol and i an indirect function; any other type, such
    // as data, lands in others and fails the test.
    std::set<std::string> functions;
    std::set<std::string> others;
    for (const auto& [name, type] : dynamic_symbols(lib.path)) {
        (type == 'T' || type == 'W' || type == 'i' ? functions : others).insert(name);
    }
    EXPECT_EQ(functions, lib.exports);
    // The message is evaluated only on failure, when others has an element, so begin() is never
    // dereferenced on an empty set.
    EXPECT_TRUE(others.empty()) << "unexpected exported data symbol " << *others.begin();
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibBinarySymbols, ::testing::ValuesIn(libraries()),
                         ParamName());

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string head(const std::string& line) { return line.size() > 160 ? line.substr(0, 160) + "..." : line; }

TEST(LibBinaryWidths, ThirtyTwoBitBuildGivesIdenticalBits)
{
    const std::string cases32 = TSN_LIB_CASES32;
    if (!present(cases32)) {
        GTEST_SKIP() << "32-bit case runner not built (TSN_LIB32 is OFF or -m32 is unavailable)";
    }
    // Without this check a runner built for 64 bits by mistake could be compared with its twin and
    // pass.
    ASSERT_EQ(elf_kind(cases32), std::make_pair(kElf32, kMachine386)) << cases32;

    const Output out64 = run({TSN_LIB_CASES64}, false);
    ASSERT_EQ(out64.spawn_error, 0) << TSN_LIB_CASES64;
    ASSERT_EQ(out64.exit_code, 0) << TSN_LIB_CASES64;
    const Output out32 = run32(cases32);
    ASSERT_EQ(out32.spawn_error, 0) << cases32 << ": " << std::strerror(out32.spawn_error);
    ASSERT_EQ(out32.exit_code, 0) << cases32;

    const std::vector<std::string> lines64 = split_lines(out64.text);
    const std::vector<std::string> lines32 = split_lines(out32.text);
    // Two empty outputs would be equal, so a minimum length is required first.
    ASSERT_GT(lines64.size(), 100u) << "the case runner printed too little";
    const size_t common = std::min(lines64.size(), lines32.size());
    for (size_t i = 0; i < common; ++i) {
        // Compared as a bool so that a failure prints the shortened heads, not whole lines; the
        // first difference ends the test.
        ASSERT_TRUE(lines64[i] == lines32[i]) << "first difference in case line " << i << "\n  64-bit: "
                                          << head(lines64[i]) << "\n  32-bit: " << head(lines32[i]);
    }
    // Catches an output that matches as far as it goes but ends early.
    EXPECT_EQ(lines64.size(), lines32.size());
}

}  // namespace
