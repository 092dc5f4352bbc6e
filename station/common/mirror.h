// Copies of data files in the application folder: the one data management
// keeps up to date with the data tree, and the one an upload writes at
// once beside its data file. Both carry the permission bits and the
// modification time of their source, so the next comparison finds the two
// equal.
//
// Any thread; each call works on its own two files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn {

class file_env;

// Told the lines that announce a copy about to be made: the two paths, and
// why the copy was due.
using copy_notice = std::function<void(std::vector<std::string> lines)>;

// Data management's copy of src to dst: made only when dst is missing or
// differs from src in size or in modification time by more than 5 ms (file
// systems keep times at different resolutions); an existing dst is replaced
// whatever its mode. It is written the way a data file is (through the file
// environment, under a temporary name, renamed into place) and keeps src's
// permission bits and modification time. True when it copied; a copy is
// announced to notice (when given) before it is made:
//   ### copy@data\manage: <src> -> <dst>
//   ###      <why>
// File errors are std::filesystem::filesystem_error.
bool mirror_file(file_env& env, const std::filesystem::path& src, const std::filesystem::path& dst,
                 const copy_notice& notice = {});

// An upload's copy of the data file src just stored, whose bytes are bytes:
// written from them (src is not read back) with src's permission bits and
// times. An existing dst that may not be written fails with
// permission_denied, as for a data file. Only src was flushed to disk,
// where a torn copy cannot show whole-sized after a crash (see the
// definition); elsewhere the copy is flushed too.
void mirror_upload(file_env& env, const std::filesystem::path& src, std::string_view bytes,
                   const std::filesystem::path& dst);

}  // namespace tsn
