#!/usr/bin/env bash
# The file seam: everything the station does with files and folders goes
# through its file environment (station/common/file_env.h), so that a test
# double sees all of it. This check fails when a source under station/,
# outside the platform floor and the file environment's own sources, calls
# the file system another way: a std::filesystem operation, a system or C
# library file call, a file stream, a Win32 file call, or one of the
# platform's file calls (platform/files.h) past the environment. A
# std::filesystem::path as a type or a value, file_type, perms and
# filesystem_error are no calls and pass. Comments are not looked at.
#
# Usage: file_seam_check.sh [ROOT]   (ROOT: the source tree, default: here)
# Prints each offending line as "file:line: text"; exits 1 when there is one.
set -euo pipefail

root=${1:-.}
cd "$root"

# The file environment itself and the double kept beside it.
seam_sources='^station/common/(file_env|dry_run_env)\.(h|cpp)$'

# A name space prefix of std::filesystem as the sources spell it.
fs_ns='(^|[^[:alnum:]_])(filesystem|fs|stdfs)::'

violations=(
  # std::filesystem operations: each asks the file system something or changes it.
  "${fs_ns}(exists|is_regular_file|is_directory|is_symlink|is_empty|is_block_file|is_character_file|is_fifo|is_socket|is_other|create_directory|create_directories|create_directory_symlink|create_symlink|create_hard_link|copy|copy_file|copy_symlink|remove|remove_all|rename|resize_file|file_size|hard_link_count|last_write_time|status|symlink_status|permissions|canonical|weakly_canonical|equivalent|read_symlink|relative|proximate|space|temp_directory_path|absolute|current_path)[[:space:]]*\\("
  # Folder walks and entries, which read the file system as they are made.
  "${fs_ns}(recursive_directory_iterator|directory_iterator|directory_entry)([^[:alnum:]_]|$)"
  # System calls on files.
  "(^|[^[:alnum:]_:])::(open|openat|creat|close|read|write|pread|pwrite|fsync|fdatasync|unlink|unlinkat|rename|renameat|stat|fstat|lstat|fstatat|mkdir|rmdir|opendir|readdir|closedir|access|truncate|ftruncate|chmod|fchmod|utimensat|futimens|flock|lockf|link|symlink|readlink|realpath|remove)[[:space:]]*\\("
  # C library files.
  "(^|[^[:alnum:]_])(std::)?(fopen|_wfopen|freopen|_wfreopen|fdopen|tmpfile|mkstemp|tmpnam|_open|_wopen|_sopen_s|_wsopen_s)[[:space:]]*\\("
  "(^|[^[:alnum:]_])std::rename[[:space:]]*\\("
  # File streams.
  "(^|[^[:alnum:]_])std::(basic_)?(w?i|w?o|w)?fstream([^[:alnum:]_]|$)"
  "(^|[^[:alnum:]_])std::(basic_)?w?filebuf([^[:alnum:]_]|$)"
  # Win32 file calls.
  "(^|[^[:alnum:]_])(CreateFile|CreateFile2|DeleteFile|MoveFile|MoveFileEx|CopyFile|CopyFileEx|ReplaceFile|FindFirstFile|FindFirstFileEx|FindNextFile|GetFileAttributes|GetFileAttributesEx|SetFileAttributes|CreateDirectory|RemoveDirectory)[AW]?[[:space:]]*\\("
  # The platform's file calls, which only the environment makes.
  "(^|[^[:alnum:]_])platform::(open_file|read_file|write_file|flush_to_disk|close_file|rename_replacing|remove_entry|create_folders|list_folder|file_status_of|set_file_perms|set_file_times|write_denied)[[:space:]]*\\("
)

# Allowed: making a path absolute, and asking for the working directory.
# They read the process's working directory, not a file or a folder: there is
# nothing in it for a double to fail or to see, and the station shows its
# root and makes its application folder absolute against the real one.
allowed="${fs_ns}(absolute[[:space:]]*\\(|current_path[[:space:]]*\\([[:space:]]*\\))"

# Allowed in one file each, as "file<TAB>what":
#   runtime/descriptors.cpp keeps a real descriptor of the null device in
#   reserve for the moment the process runs out of them; a double has no
#   descriptors to run out of.
exempt=(
  "station/runtime/descriptors.cpp	platform::close_file[[:space:]]*\\("
)

pattern=$(IFS='|'; echo "${violations[*]}")

# Every source as "file:line:code", its comments taken out (a // comment to
# the end of the line, a /* */ comment across lines).
code_lines() {
  find station -type f \( -name '*.cpp' -o -name '*.h' \) -not -path 'station/platform/*' | LC_ALL=C sort |
    grep -Ev "$seam_sources" |
    while IFS= read -r f; do
      awk -v file="$f" '
        {
          line = $0; out = ""
          while (length(line) > 0) {
            if (in_block) {
              end = index(line, "*/")
              if (end == 0) { line = ""; break }
              line = substr(line, end + 2); in_block = 0
              continue
            }
            s = index(line, "/*"); c = index(line, "//")
            if (c > 0 && (s == 0 || c < s)) { out = out substr(line, 1, c - 1); line = ""; break }
            if (s > 0) { out = out substr(line, 1, s - 1); line = substr(line, s + 2); in_block = 1; continue }
            out = out line; line = ""
          }
          print file ":" FNR ":" out
        }' "$f"
    done
}

found=0
while IFS= read -r hit; do
  code=${hit#*:*:}
  where=${hit%"$code"}
  file=${where%%:*}
  rest=$(printf '%s\n' "$code" | sed -E "s/${allowed}/\\1/g")
  for e in "${exempt[@]}"; do
    if [[ $file == "${e%%$'\t'*}" ]]; then rest=$(printf '%s\n' "$rest" | sed -E "s/${e#*$'\t'}//g"); fi
  done
  if printf '%s\n' "$rest" | grep -Eq "$pattern"; then
    # The line as it stands in the file, comment and all.
    num=${where#*:}; num=${num%:}
    printf '%s:%s: %s\n' "$file" "$num" "$(sed -n "${num}p" "$file")"
    found=$((found + 1))
  fi
done < <(code_lines | grep -E "$pattern" || true)

if ((found > 0)); then
  echo "file_seam_check: $found line(s) use the file system past the file environment (station/common/file_env.h)" >&2
  exit 1
fi
