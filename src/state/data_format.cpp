/*
 * Keeps a format number for the data folder in format.txt, raises it to this program's own, and
 * turns an install away when the number found is higher. Raising and refusing both start from the
 * lenient load, so the folder has to be verified beforehand for a recorded number to count at all.
 */
#include "state/data_format.h"

#include "core/format.h"
#include "product.h"
#include "state/data_folder.h"
#include "state/key_values.h"

namespace {

constexpr std::string_view kHeader =
    "# Sorvane Snapshots: the format of this folder's files. Programs older than the one named "
    "here do not install over it.\r\n";

}  // namespace

DataFormatRecord loadDataFormat() {
  DataFormatRecord record;
  auto path = verifiedFile("format.txt");
  if (!path) return record;
  WithError<KeyValues> kv = readKV(*path);
  if (kv.error) return record;
  // Zero, a negative number or malformed text leaves the default of 1, so no value in the file can
  // put the folder below the first format.
  if (const int64_t format = parseSigned(valueOf(kv.value, "format")); format > 1) {
    record.Format = format;
  }
  record.WrittenBy = valueOf(kv.value, "written_by");
  return record;
}

Done raiseDataFormat() {
  // With DataFormat at 2, a folder at 1 is written, while one at 2 or 3 keeps its file as it is,
  // WrittenBy included.
  if (loadDataFormat().Format >= DataFormat) return {};
  auto path = verifiedFile("format.txt");
  if (!path) return fail(path.error());
  return writeKV(
      *path, {{"format", std::to_string(DataFormat)}, {"written_by", std::string(ProductVersion)}},
      kHeader);
}

Done refuseNewerData() {
  const DataFormatRecord found = loadDataFormat();
  if (found.Format <= DataFormat) return {};
  const std::string by = found.WrittenBy.empty() ? "a newer version" : found.WrittenBy;
  return fail(errorf(
      "the data folder %s was written by %s %s (format %d), newer than this program, %s %s "
      "(format %d), which would drop what it does not know: install %s or later instead",
      dataDir(), ProductName, by, found.Format, ProductName, ProductVersion, DataFormat, by));
}
