#!/usr/bin/env bash
# The file seam check against a planted tree (tests/house/planted): it must
# fail, and report exactly the lines of expected.txt, no more (a use of
# std::filesystem that is no file operation, a comment, the platform floor,
# the environment's own sources and an allowed call pass) and no fewer.
#
# Usage: file_seam_check_test.sh HOUSE_DIR
set -uo pipefail

house=${1:?usage: file_seam_check_test.sh HOUSE_DIR}
got=$(bash "$house/file_seam_check.sh" "$house/planted" 2>/dev/null)
rc=$?
if ((rc != 1)); then
  echo "the check exited with $rc on the planted tree, not 1" >&2
  exit 1
fi
if ! diff -u "$house/planted/expected.txt" <(printf '%s\n' "$got"); then
  echo "the check reported other lines than the planted ones (- expected, + reported)" >&2
  exit 1
fi
