// hotsync pdb: looks into .pdb and .prc files, the record and resource
// databases of a handheld folder or a backup, without changing them.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "host/commands.h"
#include "palm/pdb/pdb_file.h"

namespace sormel::host {

namespace {

namespace fs = std::filesystem;

// Reads Palm database files and prints them, either one row per file of a folder or one file in
// full. Both commands go through ReadPalmDatabaseFile, which fills a variant holding a record or a
// resource database, and print the header the two kinds share before turning to what differs.
// Bytes taken from a file reach the terminal through Printable or HexDump, so control characters
// in them are not sent raw. Errors go to standard error, and the exit status tells a wrong path
// (kExitUsage) from a failed read (kExitFailed).
constexpr size_t kDumpBytesPerLine = 16;

struct PdbOptions {
  std::string folder;
  std::string file;
};

// Printable ASCII as it is, every other byte as \xNN, so that names, types
// and creators with odd bytes still read unambiguously.
std::string Printable(const char* text, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped as well, so that a name containing the text \x41 cannot be taken
    // for an escaped byte: the bytes 41 5C 0A come out as A\x5C\x0A.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      // An escape is four characters and a terminator, since an unsigned char never needs more
      // than two hexadecimal digits.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(c));
      out += escaped;
    }
  }
  return out;
}

// The four characters carry no terminator, so the length is passed along. An odd byte takes four
// characters, so the result can be up to 16 long and push a table column to the right.
std::string FourCc(const std::array<char, 4>& code) {
  return Printable(code.data(), code.size());
}

// A Palm date (seconds since 1904-01-01 00:00) as its number and, unless it
// is 0 (never set), its calendar date.
std::string PalmDate(uint32_t seconds) {
  std::string text = std::to_string(seconds);
  if (seconds == 0) return text;
  const PalmDateTime at = PalmSecondsToDateTime(seconds);
  char date[128];  // room for any 64-bit values, though the numbers stay small
  std::snprintf(date, sizeof date, " (%04" PRId64 "-%02d-%02d %02d:%02d:%02d)", at.year, at.month,
                at.day, at.hour, at.minute, at.second);
  return text + date;
}

// Sixteen bytes a line: offset, bytes in hexadecimal, bytes as text. A line
// equal to the one before is shown as a single "*".
void HexDump(const std::vector<uint8_t>& data) {
  bool starred = false;
  for (size_t offset = 0; offset < data.size(); offset += kDumpBytesPerLine) {
    // The last line may be short: 20 bytes give a line at offset 0 with 16 bytes and one at offset
    // 16 with 4.
    const size_t count = std::min(kDumpBytesPerLine, data.size() - offset);
    // Only a full line can be folded, so a short last line is always printed. The offset test
    // comes first because the first line has none before it to compare with. For 64 equal bytes
    // the output is the line at 0 and one star; the lines at 32 and 48 add nothing.
    if (offset > 0 && count == kDumpBytesPerLine &&
        std::memcmp(&data[offset], &data[offset - kDumpBytesPerLine], kDumpBytesPerLine) == 0) {
      if (!starred) std::printf("  *\n");
      starred = true;
      continue;
    }
    // A line that differs ends the run, so the next run of equal lines gets a star of its own.
    starred = false;
    std::printf("  %08zx ", offset);
    for (size_t i = 0; i < kDumpBytesPerLine; ++i) {
      if (i == kDumpBytesPerLine / 2) std::printf(" ");
      if (i < count) {
        std::printf(" %02x", unsigned(data[offset + i]));
      } else {
        // As wide as the space and two digits of a printed byte, which keeps the text column
        // aligned on a short last line.
        std::printf("   ");
      }
    }
    std::printf("  |");
    for (size_t i = 0; i < count; ++i) {
      const uint8_t c = data[offset + i];
      std::putchar(c >= 0x20 && c < 0x7F ? char(c) : '.');
    }
    std::printf("|\n");
  }
}

int RunList(const PdbOptions& options) {
  std::error_code ec;
  // With an error_code the test returns false on an error instead of throwing, so such a path ends
  // here too.
  if (!fs::is_directory(options.folder, ec)) {
    std::fprintf(stderr, "hotsync: folder %s does not exist\n", options.folder.c_str());
    return kExitUsage;
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(options.folder, ec)) {
    if (entry.is_regular_file(ec) && (HasPdbExtension(entry.path().filename().string()) ||
                                      HasPrcExtension(entry.path().filename().string()))) {
      files.push_back(entry.path());
    }
  }
  if (ec) {
    std::fprintf(stderr, "hotsync: cannot read folder %s: %s\n", options.folder.c_str(),
                 ec.message().c_str());
    return kExitFailed;
  }
  // A directory is iterated in no specified order; sorting makes the list the same from run to
  // run.
  std::sort(files.begin(), files.end());

  int status = kExitOk;
  // The file last: backup tools give files names of any length.
  std::printf("%-32s %-4s %-7s %7s %10s  %s\n", "name", "type", "creator", "records", "bytes",
              "file");
  for (const fs::path& file : files) {
    PalmDatabase read;
    std::string message;
    if (ReadPalmDatabaseFile(file.string(), &read, &message) != PdbError::kNone) {
      std::fprintf(stderr, "hotsync: %s\n", message.c_str());
      // An unreadable file loses only its own row: the others are still listed, and the failure
      // shows in the exit status at the end.
      status = kExitFailed;
      continue;
    }
    // A resource database's resources are counted where a record database's
    // records are.
    const auto* records = std::get_if<PdbDatabase>(&read);
    // From here on resources is taken to be set whenever records is null. A further alternative in
    // PalmDatabase would need its own branch here and in RunDump.
    const auto* resources = std::get_if<PrcDatabase>(&read);
    // The cast gives both arms the shared base type, so db refers to the header inside read
    // without a copy and must not be used after read is gone.
    const PalmDatabaseHeader& db =
        records != nullptr ? static_cast<const PalmDatabaseHeader&>(*records) : *resources;
    const size_t entries =
        records != nullptr ? records->records.size() : resources->resources.size();
    // A size that cannot be read is shown as 0 in the row and leaves the status alone.
    const uintmax_t size = fs::file_size(file, ec);
    const std::string fileName = file.filename().string();
    std::printf("%-32s %-4s %-7s %7zu %10ju  %s\n",
                Printable(db.name.data(), db.name.size()).c_str(), FourCc(db.type).c_str(),
                FourCc(db.creator).c_str(), entries, ec ? uintmax_t(0) : size,
                Printable(fileName.data(), fileName.size()).c_str());
  }
  if (files.empty()) std::printf("(no .pdb or .prc files in %s)\n", options.folder.c_str());
  return status;
}

int RunDump(const PdbOptions& options) {
  std::error_code ec;
  if (!fs::is_regular_file(options.file, ec)) {
    std::fprintf(stderr, "hotsync: file %s does not exist\n", options.file.c_str());
    return kExitUsage;
  }
  PalmDatabase read;
  std::string message;
  if (ReadPalmDatabaseFile(options.file, &read, &message) != PdbError::kNone) {
    std::fprintf(stderr, "hotsync: %s\n", message.c_str());
    return kExitFailed;
  }
  const auto* records = std::get_if<PdbDatabase>(&read);
  const auto* resources = std::get_if<PrcDatabase>(&read);
  const PalmDatabaseHeader& db =
      records != nullptr ? static_cast<const PalmDatabaseHeader&>(*records) : *resources;
  std::printf("file: %s (%ju bytes)\n", options.file.c_str(),
              uintmax_t(fs::file_size(options.file, ec)));
  std::printf("name: %s\n", Printable(db.name.data(), db.name.size()).c_str());
  std::printf("attributes: 0x%04x\n", unsigned(db.attributes));
  std::printf("version: %u\n", unsigned(db.version));
  std::printf("creation date: %s\n", PalmDate(db.creationDate).c_str());
  std::printf("modification date: %s\n", PalmDate(db.modificationDate).c_str());
  std::printf("backup date: %s\n", PalmDate(db.backupDate).c_str());
  std::printf("modification number: %" PRIu32 "\n", db.modificationNumber);
  std::printf("type: %s\n", FourCc(db.type).c_str());
  std::printf("creator: %s\n", FourCc(db.creator).c_str());
  std::printf("unique id seed: %" PRIu32 "\n", db.uniqueIdSeed);
  std::printf("app info: %zu bytes\n", db.appInfo.size());
  std::printf("sort info: %zu bytes\n", db.sortInfo.size());
  // The two kinds have different entry fields, so resources are printed and returned from here;
  // past this block records is the pointer that is set.
  if (resources != nullptr) {
    std::printf("resources: %zu\n", resources->resources.size());
    for (size_t i = 0; i < resources->resources.size(); ++i) {
      const PrcResource& resource = resources->resources[i];
      std::printf("resource %zu: type %s, id %u, %zu bytes\n", i, FourCc(resource.type).c_str(),
                  unsigned(resource.id), resource.data.size());
      HexDump(resource.data);
    }
    return kExitOk;
  }
  std::printf("records: %zu\n", records->records.size());
  // Entries are numbered from 0 in the order the vector holds them. An empty record prints just
  // its heading, as HexDump then has no line to write.
  for (size_t i = 0; i < records->records.size(); ++i) {
    const PdbRecord& record = records->records[i];
    std::printf("record %zu: attributes 0x%02x, category %u, unique id 0x%06" PRIX32
                ", %zu bytes\n",
                i, unsigned(record.attributes), unsigned(record.category), record.uniqueId,
                record.data.size());
    HexDump(record.data);
  }
  return kExitOk;
}

}  // namespace

void AddPdbCommand(CLI::App& app, CommandRunner* runner) {
  // One options object serves both subcommands: list fills folder, dump fills file, and each
  // runner reads only its own field.
  auto options = std::make_shared<PdbOptions>();
  CLI::App* pdb = app.add_subcommand("pdb", "Look into .pdb and .prc database files (read only)");
  // Exactly one of list and dump must be given; a bare pdb is a parse error, so no runner is
  // needed for it.
  pdb->require_subcommand(1);

  CLI::App* list = pdb->add_subcommand("list", "List the .pdb and .prc files of a folder");
  list->add_option("DIR", options->folder, "Folder of .pdb and .prc files, e.g. a handheld folder")
      ->required();
  list->callback([options, runner] { *runner = [options] { return RunList(*options); }; });

  CLI::App* dump = pdb->add_subcommand(
      "dump", "Show the header and every record or resource of a .pdb or .prc file");
  dump->add_option("FILE", options->file, "The .pdb or .prc file")->required();
  dump->callback([options, runner] { *runner = [options] { return RunDump(*options); }; });
}

}  // namespace sormel::host
