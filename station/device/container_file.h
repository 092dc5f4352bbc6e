// The container file (".tsn"): a measurement block as the node sent it,
// headed by whose it is and what it is called.
//
//   bytes  0-9      node ID, cut to 10 bytes at a character boundary, filled up with NUL
//   bytes 10-63     file name, cut to 54 bytes, filled up with NUL
//   bytes 64-128511 the measurement block as received (UPLOAD_BLOCK_SIZE bytes)
//
// FILE_TYPE tsn stores one as the data file; summary_csv+tsn stores one
// beside the summary CSV file; a file kept over a stop begins with one
// (kept_uploads.h).
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/upload_proto.h"

namespace tsn {

inline constexpr std::size_t CONTAINER_ID_SIZE = 10;
inline constexpr std::size_t CONTAINER_NAME_SIZE = 54;
inline constexpr std::size_t CONTAINER_HEAD_SIZE = CONTAINER_ID_SIZE + CONTAINER_NAME_SIZE;  // where the block begins
inline constexpr std::size_t CONTAINER_SIZE = CONTAINER_HEAD_SIZE + UPLOAD_BLOCK_SIZE;       // 128512

// The container name of a data file name: the text after the last "."
// replaced by "tsn"; a name without "." stays as it is.
std::string container_name(std::string_view file_name);

// A container file of id, name and block (see the layout above).
std::vector<std::uint8_t> container_bytes(std::string_view id, std::string_view name,
                                          std::span<const std::uint8_t> block);

// The measurement block of a whole container file, which must hold at
// least CONTAINER_SIZE bytes.
std::span<const std::uint8_t> container_block(std::span<const std::uint8_t> container) noexcept;

}  // namespace tsn
